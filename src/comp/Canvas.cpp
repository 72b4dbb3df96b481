#include "comp/Canvas.h"

#include "vk/Device.h"
#include "vk/Image.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

namespace vyn::comp {

Canvas::Canvas(std::shared_ptr<vk::Device> device) : device(std::move(device)) {}

Canvas::~Canvas() { destroy(); }

// Divides the longer side by the shorter, so neither component drops below 1: 1920x1080 gives
// {1.78, 1}, 1080x1920 gives {1, 1.78}, and a square takes the second return with {1, 1}. Both
// sides must be nonzero.
std::array<float, 2> Canvas::scaleFor(uint32_t width, uint32_t height) {
    if (width > height) {
        return {static_cast<float>(width) / static_cast<float>(height), 1.0f};
    }
    return {1.0f, static_cast<float>(height) / static_cast<float>(width)};
}

bool Canvas::create(const std::vector<std::shared_ptr<vk::Image>>& images) {
    imageCount = images.size();
    if (images.empty()) {
        spdlog::error("Canvas failed to build from empty set of images.");
        return false;
    }
    canvasWidth = images[0]->extent().width;
    canvasHeight = images[0]->extent().height;
    // Framebuffers and viewports of this size would be invalid, yet render
    // on drivers that do not check.
    const VkExtent2D limit = device->maxRenderExtent();
    if (canvasWidth > limit.width || canvasHeight > limit.height) {
        spdlog::error("Canvas size {}x{} is above the device's limit of {}x{}.", canvasWidth, canvasHeight, limit.width,
                      limit.height);
        return false;
    }
    for (const std::shared_ptr<vk::Image>& image : images) {
        if (!image->createView()) {
            spdlog::error("Canvas failed to create framebuffer image views.");
            return false;
        }
    }

    // Cleared on load and kept; left in the present layout for the swapchain,
    // which the offscreen renderer's read-back and blit transition from.
    VkAttachmentDescription attachment = {};
    attachment.format = images[0]->format();
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;

    VkAttachmentReference colorReference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colorReference;

    // The clear waits for the colour output stage of earlier work on the
    // image (the acquire semaphore is waited on at that stage).
    VkSubpassDependency dependency = {};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.srcAccessMask = 0;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;

    VkRenderPassCreateInfo passInfo = {};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    passInfo.attachmentCount = 1;
    passInfo.pAttachments = &attachment;
    passInfo.subpassCount = 1;
    passInfo.pSubpasses = &subpass;
    passInfo.dependencyCount = 1;
    passInfo.pDependencies = &dependency;
    VkResult result = vkCreateRenderPass(device->device(), &passInfo, nullptr, &pass);
    if (result != VK_SUCCESS) {
        pass = VK_NULL_HANDLE;
        spdlog::error("error creating render pass ({}, format {})", vk::resultName(result),
                      static_cast<int>(attachment.format));
        return false;
    }

    framebuffers.assign(imageCount, VK_NULL_HANDLE);
    for (size_t i = 0; i < imageCount; ++i) {
        VkImageView view = images[i]->view();
        VkFramebufferCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        info.renderPass = pass;
        info.attachmentCount = 1;
        info.pAttachments = &view;
        info.width = canvasWidth;
        info.height = canvasHeight;
        info.layers = 1;
        result = vkCreateFramebuffer(device->device(), &info, nullptr, &framebuffers[i]);
        if (result != VK_SUCCESS) {
            framebuffers[i] = VK_NULL_HANDLE;
            spdlog::error("error creating framebuffers ({}, {}x{})", vk::resultName(result), canvasWidth,
                          canvasHeight);
            return false;
        }
    }
    scale = scaleFor(canvasWidth, canvasHeight);
    return true;
}

// Does not wait for the GPU, so submitted work that uses these handles must have finished. The
// image count, size and scale keep their last values, though no framebuffer remains to index.
void Canvas::destroy() {
    for (VkFramebuffer framebuffer : framebuffers) {
        if (framebuffer != VK_NULL_HANDLE) {
            vkDestroyFramebuffer(device->device(), framebuffer, nullptr);
        }
    }
    framebuffers.clear();
    if (pass != VK_NULL_HANDLE) {
        vkDestroyRenderPass(device->device(), pass, nullptr);
        pass = VK_NULL_HANDLE;
    }
}

}  // namespace vyn::comp
