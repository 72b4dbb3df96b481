#ifndef TESTS_COMP_COMPOSITORFIXTURE_H_
#define TESTS_COMP_COMPOSITORFIXTURE_H_

#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "support/Colours.h"
#include "support/StageTest.h"
#include "vk/Framebuffer.h"

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyn::comp::test {

using Pixel = std::array<uint8_t, 4>;

// VGen templates and VynthDefs for the compositor tests, independent of the
// bundled library: "solid" (a colour from parameters r, g, b, a), "computed"
// (the same colour made in the compute stage), "picture" (the image that
// parameter "image" selects, nearest-filtered over the whole canvas) and
// "scope" (the audio image, ID 1, as red = first channel, green = second).
extern const char* const kCompositorVGens;
extern const char* const kCompositorVynthDefs;

// A created compositor over an offscreen framebuffer of kImages images, on a
// validated lavapipe device, with the definitions above built. The frame
// drivers are not part of these tests: renderFrame drives a frame as they
// do (prepareFrame, the compute primary then the draw primary, then the
// pending uploads) and reads the target back.
class CompositorTest : public vyn::test::StageTest {
protected:
    static constexpr uint32_t kWidth = 16;
    static constexpr uint32_t kHeight = 12;
    static constexpr uint64_t kImages = 3;

    void SetUp() override;
    void TearDown() override;

    // Parses the YAML's VynthDefs and builds each; the number built.
    int define(const std::string& yaml);

    // Submits the compositor's primaries of image index i on the graphics
    // queue, compute before draw, signalling fence. False when prepareFrame
    // offers no draw primary.
    bool submitFrame(uint32_t imageIndex, double frameTime, VkFence fence);
    // One whole frame of the next image index (in turn) at frameTime: submits
    // it, waits, submits the pending uploads, waits for the queue and returns
    // the target's pixels, rows top down.
    std::vector<Pixel> renderFrame(double frameTime = 0.0);
    // The target image's pixels; its last frame must have finished.
    std::vector<Pixel> readTarget(uint32_t imageIndex);

    // A staging buffer holding RGBA pixels.
    std::shared_ptr<vk::HostBuffer> pixelBuffer(const std::vector<Pixel>& pixels);

    // Whether every pixel is within one step of expected in every channel.
    static bool allNear(const std::vector<Pixel>& frame, Pixel expected);

    std::unique_ptr<vk::Framebuffer> framebuffer;
    std::shared_ptr<Compositor> compositor;
    std::unique_ptr<base::Archetypes> archetypes;
    VkFence frameFence = VK_NULL_HANDLE;
    uint32_t nextImage = 0;
};

}  // namespace vyn::comp::test

// In a CompositorTest: expects every pixel of the frame within one step of
// pixel (allNear), naming the first pixel and the expected one on failure.
#define EXPECT_FRAME(frame, pixel)                                                                   \
    do {                                                                                             \
        const std::vector<::vyn::comp::test::Pixel> shown = (frame);                                 \
        EXPECT_TRUE(allNear(shown, pixel)) << "first pixel " << ::vyn::test::describe(shown.front()) \
                                           << ", expected " << ::vyn::test::describe(pixel);         \
    } while (0)

#endif  // TESTS_COMP_COMPOSITORFIXTURE_H_
