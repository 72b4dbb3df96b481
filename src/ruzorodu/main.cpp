// The server's entry point: the command-line options and the start-up steps.

#include "infra/Logger.h"
#include "infra/Version.h"

#include <fmt/format.h>
#include <gflags/gflags.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

// The help texts are part of the interface, word for word (the width and
// height texts name a --fullscreen option that the server does not have).
DEFINE_bool(printVersion, false, "Print the Vynalux version and exit.");
DEFINE_bool(printDevices, false, "Print the list of detected devices and exit.");
DEFINE_string(portNumber, "5511", "A port number 1024-65535.");
DEFINE_bool(dumpOSC, false, "Start dumping OSC messages immediately on bootup.");
DEFINE_int32(logLevel, 3, "Verbosity of logs, lowest value of 0 logs everything, highest value of 6 disables all logging.");
DEFINE_string(quarkDir, "..", "Root directory of the Vynalux Quark, for finding dependent files.");
DEFINE_int32(width, 800, "Viewable width in pixels of window to create. Ignored if --fullscreen is supplied.");
DEFINE_int32(height, 600, "Viewable height in pixels of window to create. Ignored if --fullscreen is supplied.");
DEFINE_bool(alwaysOnTop, true, "If true will keep the window on top of other windows with focus.");
DEFINE_int32(asyncWorkerThreads, 2, "Number of threads to reserve for asynchronous operations (like loading VynthDefs).");
DEFINE_bool(vulkanValidation, false, "Enable Vulkan validation layers.");
DEFINE_int32(frameRate, -1,
             "Target framerate in frames per second. Negative number means track windowing system framerate. Zero means "
             "non-interactive. Positive means to render at that frame per second rate.");
DEFINE_bool(createWindow, true, "If false, Vynalux will not create a window.");
DEFINE_string(deviceName, "",
              "If empty, will pick the highest performance device available. Otherwise, should be as many characters of "
              "the name as needed to uniquely identify the device.");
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

    return 0;
}
