// The server's entry point: the command-line options, start-up in a fixed
// order, the frame loop on the main thread and shutdown in a fixed order.

#include "audio/PortAudio.h"
#include "base/Archetypes.h"
#include "comp/Async.h"
#include "comp/Canvas.h"
#include "comp/Compositor.h"
#include "comp/FrameTimer.h"
#include "comp/Offscreen.h"
#include "comp/Window.h"
#include "infra/CrashReporter.h"
#include "infra/Descriptors.h"
#include "infra/Logger.h"
#include "infra/Version.h"
#include "osc/Dispatcher.h"
#include "vk/Device.h"
#include "vk/DeviceChooser.h"
#include "vk/DeviceInfo.h"
#include "vk/Instance.h"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gflags/gflags.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

// The help texts are part of the interface, word for word (the width and
// height texts name a --fullscreen option that the server does not have).
DEFINE_bool(printVersion, false, "Print the Vynalux version and exit.");
DEFINE_bool(printDevices, false, "Print the list of detected devices and exit.");
DEFINE_string(portNumber, "5511", "A port number 1024-65535.");
DEFINE_bool(dumpOSC, false, "Start dumping OSC messages immediately on bootup.");
DEFINE_int32(logLevel, 3,
             "Verbosity of logs, lowest value of 0 logs everything, highest value of 6 disables all logging.");
DEFINE_string(quarkDir, "..", "Root directory of the Vynalux Quark, for finding dependent files.");
DEFINE_int32(width, 800,
             "Viewable width in pixels of window to create. Ignored if --fullscreen is supplied.");
DEFINE_int32(height, 600,
             "Viewable height in pixels of window to create. Ignored if --fullscreen is supplied.");
DEFINE_bool(alwaysOnTop, true, "If true will keep the window on top of other windows with focus.");
DEFINE_int32(asyncWorkerThreads, 2,
             "Number of threads to reserve for asynchronous operations (like loading VynthDefs).");
DEFINE_bool(vulkanValidation, false, "Enable Vulkan validation layers.");
DEFINE_int32(frameRate, -1,
             "Target framerate in frames per second. Negative number means track windowing system framerate. Zero "
             "means non-interactive. Positive means to render at that frame per second rate.");
DEFINE_bool(createWindow, true, "If false, Vynalux will not create a window.");
DEFINE_string(deviceName, "",
              "If empty, will pick the highest performance device available. Otherwise, should be as many characters "
              "of the name as needed to uniquely identify the device.");
DEFINE_bool(swiftshader, false,
            "If true, ignores --deviceName and will always match the swiftshader device, if present.");
DEFINE_int32(audioInputChannels, 0, "If non-zero, defines the number of input channels to create via portaudio.");
DEFINE_int32(audioOutputChannels, 0, "If non-zero, defines the number of output channels to create via portaudio.");
DEFINE_bool(crashReporting, true, "Collect crash reports if the server crashes.");
DEFINE_string(crashpadHandlerPath, "", "Path to the crash report handler executable.");

namespace {

// The canonical quark root, or an empty path after reporting why there is none.
std::filesystem::path findQuarkRoot(const std::string& quarkDir) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::file_status status = fs::status(quarkDir, error);
    fs::path root;
    if (!error && fs::exists(status)) {
        root = fs::canonical(quarkDir, error);
    }
    // A path whose status reads but whose canonical form fails (a dangling
    // link inside it, a directory removed meanwhile) counts as nonexistent.
    if (error || root.empty()) {
        fmt::print("invalid or nonexistent path {} supplied for --quarkDir, terminating.", quarkDir);
        return {};
    }

    fs::file_status marker = fs::status(root / "Vynalux.quark", error);
    if (error || !fs::exists(marker)) {
        spdlog::error("Path {} doesn't look like Vynalux Quark root directory, terminating.", root.string());
        return {};
    }
    return root;
}

// GLFW reports through this callback on the thread that called it (the main
// thread). Without a window its complaints (no display, not initialised) are
// expected and only shown at debug level.
bool glfwErrorsAreErrors = false;

void glfwErrorCallback(int code, const char* description) {
    const char* text = description != nullptr ? description : "(no description)";
    if (glfwErrorsAreErrors) {
        spdlog::error("GLFW error {}: {}", code, text);
    } else {
        spdlog::debug("GLFW without a window: {} (code {})", text, code);
    }
}

// The index of the device to open by the rules of the options, or nullopt
// after the error line of the rule that refused.
std::optional<size_t> chooseDevice(const vyn::vk::DeviceChooser& chooser, bool windowWanted) {
    const std::vector<vyn::vk::DeviceInfo>& devices = chooser.devices();
    if (FLAGS_swiftshader) {
        for (size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].isSwiftShader()) {
                spdlog::info("Selecting SwiftShader device.");
                return i;
            }
        }
        spdlog::error("SwiftShader requested but device not found.");
        return std::nullopt;
    }

    if (!FLAGS_deviceName.empty()) {
        std::optional<size_t> chosen;
        for (size_t i = 0; i < devices.size(); ++i) {
            std::string name = devices[i].name();
            if (name.compare(0, FLAGS_deviceName.size(), FLAGS_deviceName) != 0) {
                continue;
            }
            if (windowWanted && !devices[i].supportsWindow()) {
                spdlog::error("Device name {}, does not support rendering to a window.", name);
                return std::nullopt;
            }
            spdlog::info("Device name {} match, selecting {}", FLAGS_deviceName, name);
            chosen = i;
        }
        if (chosen) {
            return chosen;
        }
    }

    int32_t best = chooser.bestDeviceIndex();
    if (best >= 0 && static_cast<size_t>(best) < devices.size()) {
        const vyn::vk::DeviceInfo& device = devices[static_cast<size_t>(best)];
        if (windowWanted && !device.supportsWindow()) {
            spdlog::error("Automatically chosen device {} doesn't support window rendering.", device.name());
            return std::nullopt;
        }
        spdlog::info("Choosing fastest device class {}, device {}", device.typeName(), device.name());
        return static_cast<size_t>(best);
    }
    spdlog::error("failed to find a suitable Vulkan device.");
    return std::nullopt;
}

// Everything after the quark-root checks: start-up, the frame loop and
// shutdown. Returns the exit status. On a start-up failure the objects made so
// far are released by their destructors in reverse order of creation, except
// that once the job runner exists it is stopped, and the compositor destroyed,
// explicitly first: its workers use the compositor, and must not outlive it.
int runServer(const std::shared_ptr<vyn::infra::Logger>& logger, const std::filesystem::path& quarkRoot,
              const std::string& versionLine) {
    namespace audio = vyn::audio;
    namespace base = vyn::base;
    namespace comp = vyn::comp;
    namespace infra = vyn::infra;
    namespace osc = vyn::osc;
    namespace vk = vyn::vk;

    std::shared_ptr<infra::CrashReporter> crashReporter;
    if (FLAGS_crashReporting) {
        // Kept for the whole run even when a later step of it failed: the
        // crash-report commands still reach it.
        crashReporter = infra::CrashReporter::startForServer(FLAGS_crashpadHandlerPath, quarkRoot);
    } else {
        spdlog::info("Crash reporting disabled.");
    }

    spdlog::info("{}", versionLine);
    // Before the window system, the device and the listeners open theirs:
    // connections, files and the libraries all draw on the one limit.
    infra::Descriptors::raiseLimit();

    glfwErrorsAreErrors = FLAGS_createWindow;
    glfwSetErrorCallback(glfwErrorCallback);
    // Without a display this fails; the server then still runs offscreen.
    glfwInit();
    if (FLAGS_createWindow && glfwVulkanSupported() != GLFW_TRUE) {
        spdlog::error("This platform does not support Vulkan!");
        return 1;
    }

    auto portAudio = std::make_shared<audio::PortAudio>(FLAGS_audioInputChannels, FLAGS_audioOutputChannels);
    // Audio input only feeds direct rendering; every other mode leaves it off.
    if (FLAGS_createWindow && FLAGS_frameRate < 0 && !portAudio->create()) {
        spdlog::error("Failed creating PortAudio subsystem.");
        return 1;
    }

    auto instance = std::make_shared<vk::Instance>(FLAGS_vulkanValidation);
    if (!instance->create()) {
        spdlog::error("ruzorodu unable to create Vulkan instance.");
        return 1;
    }

    vk::DeviceChooser chooser(instance);
    chooser.enumerateAllDevices();
    std::string deviceList = chooser.listText();
    if (FLAGS_printDevices) {
        fmt::print("{}", deviceList);
        instance->destroy();
        portAudio->destroy();
        glfwTerminate();
        return 0;
    }
    spdlog::info("{}", deviceList);

    std::optional<size_t> chosen = chooseDevice(chooser, FLAGS_createWindow);
    if (!chosen) {
        return 1;
    }
    vk::DeviceInfo deviceInfo = chooser.devices()[*chosen];
    auto device = std::make_shared<vk::Device>(instance, deviceInfo);
    if (!device->create(FLAGS_createWindow)) {
        spdlog::error("unable to create Vulkan device.");
        return 1;
    }

    std::shared_ptr<comp::Window> window;
    std::shared_ptr<comp::Offscreen> offscreen;
    std::shared_ptr<comp::Canvas> canvas;
    std::shared_ptr<comp::FrameTimer> frameTimer;
    if (FLAGS_createWindow) {
        window = std::make_shared<comp::Window>(instance, device, FLAGS_width, FLAGS_height, FLAGS_alwaysOnTop,
                                                FLAGS_frameRate);
        if (!window->create()) {
            spdlog::error("Failed to create window.");
            return 1;
        }
        offscreen = window->offscreen();
        canvas = window->canvas();
        frameTimer = window->frameTimer();
    } else {
        offscreen = std::make_shared<comp::Offscreen>(device, FLAGS_width, FLAGS_height, FLAGS_frameRate);
        if (!offscreen->create(3)) {
            spdlog::error("Failed to create offscreen renderer.");
            return 1;
        }
        canvas = offscreen->canvas();
        frameTimer = offscreen->frameTimer();
    }

    auto compositor = std::make_shared<comp::Compositor>(device, canvas);
    if (!compositor->create()) {
        spdlog::error("unable to create Compositor.");
        return 1;
    }

    auto archetypes = std::make_shared<base::Archetypes>();
    auto async = std::make_shared<comp::Async>(archetypes, compositor, device);
    async->run(FLAGS_asyncWorkerThreads);

    // Start-up does not wait for these: requests may arrive before the
    // predefined definitions exist. The first completion queues the second
    // load, so VynthDefs are read only once their VGens are registered.
    std::string vynthDefDirectory = (quarkRoot / "vynthdefs").string();
    async->vgenLoadDirectory((quarkRoot / "vgens").string(), [async, vynthDefDirectory](int32_t) {
        async->vynthDefLoadDirectory(vynthDefDirectory, [](int32_t) {
            spdlog::info("finished loading predefined VGens and VynthDefs.");
        });
    });

    // Runs on an OSC listener thread; it only raises the loop's quit flag.
    std::function<void()> quitHandler;
    if (window) {
        quitHandler = [window] { window->stop(); };
    } else {
        quitHandler = [offscreen] { offscreen->stop(); };
    }

    osc::Dispatcher dispatcher(logger, async, archetypes, compositor, offscreen, frameTimer, quitHandler,
                               crashReporter);
    auto failAfterJobRunner = [&](const char* message) {
        spdlog::error("{}", message);
        // The listeners go first (commands queue jobs), then the workers,
        // then what they use.
        dispatcher.destroy();
        async->stop();
        compositor->destroy();
        return 1;
    };
    if (!dispatcher.create(FLAGS_portNumber, FLAGS_dumpOSC)) {
        return failAfterJobRunner("Failed creating OSC command dispatcher.");
    }
    if (!dispatcher.run()) {
        return failAfterJobRunner("Failed starting OSC communications threads.");
    }

    if (std::shared_ptr<audio::Ingress> ingress = portAudio->ingress()) {
        compositor->addAudioIngress(ingress, 1);
    }

    bool framesOk = false;
    if (window) {
        framesOk = window->run(compositor) && !window->failed();
    } else {
        framesOk = offscreen->runThreadMain(compositor);
    }

    // Listeners before the job runner, the job runner before the compositor,
    // every GPU user before the device, the device before the instance.
    dispatcher.stop();
    dispatcher.destroy();
    async->stop();
    compositor->destroy();
    if (window) {
        window->destroy();
    } else {
        offscreen->destroy();
    }
    device->destroy();
    instance->destroy();
    portAudio->destroy();
    glfwTerminate();

    if (!framesOk) {
        spdlog::error("ruzorodu frame loop failed, exiting.");
        return 1;
    }
    spdlog::info("ruzorodu exited normally.");
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    gflags::ParseCommandLineFlags(&argc, &argv, false);

    auto logger = std::make_shared<vyn::infra::Logger>();
    logger->initLogging(FLAGS_logLevel);

    using vyn::infra::Version;
    std::string versionLine = fmt::format("ruzorodu version {}.{}.{} from branch {} at revision {}", Version::kMajor,
                                          Version::kMinor, Version::kPatch, Version::kBranch, Version::kShortRevision);
    if (FLAGS_printVersion) {
        fmt::print("{}", versionLine);
        return 0;
    }

    std::filesystem::path quarkRoot = findQuarkRoot(FLAGS_quarkDir);
    if (quarkRoot.empty()) {
        return 1;
    }

    return runServer(logger, quarkRoot, versionLine);
}
