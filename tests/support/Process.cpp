#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vyn::test {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string makeTempFile(const char* tag) {
    std::string pattern = std::string("/tmp/vyn_test_") + tag + "_XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd >= 0) {
        close(fd);
    }
    return pattern;
}

}  // namespace

Process::~Process() {
    if (running()) {
        stop(std::chrono::seconds(5));
    }
    if (!stdoutPath.empty()) {
        unlink(stdoutPath.c_str());
    }
    if (!stderrPath.empty()) {
        unlink(stderrPath.c_str());
    }
}

bool Process::start(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory, const std::map<std::string, std::string>& environment) {
    stdoutPath = makeTempFile("stdout");
    stderrPath = makeTempFile("stderr");
    exitStatus = -1;

    std::vector<std::string> argvStrings;
    argvStrings.push_back(program);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argvStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    childPid = fork();
    if (childPid < 0) {
        return false;
    }
    if (childPid == 0) {
        int out = open(stdoutPath.c_str(), O_WRONLY | O_TRUNC);
        int err = open(stderrPath.c_str(), O_WRONLY | O_TRUNC);
        int in = open("/dev/null", O_RDONLY);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        dup2(in, STDIN_FILENO);
        // The child leads its own process group so that a stop reaches
        // anything it starts.
        setpgid(0, 0);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
            _exit(126);
        }
        for (const auto& [name, value] : environment) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        if (openFileLimit > 0) {
            rlimit limit{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                _exit(125);
            }
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
    if (childPid <= 0) {
        return exitStatus;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t result = waitpid(childPid, &status, WNOHANG);
        if (result == childPid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Forgotten once reaped, since the kernel may give the number to another process that
            // a later signal would hit.
            childPid = -1;
            return exitStatus;
        }
        if (result < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Process::signal(int number) {
    if (childPid > 0) {
        kill(childPid, number);
    }
}

int Process::stop(std::chrono::milliseconds timeout) {
    if (childPid <= 0) {
        return exitStatus;
    }
    signal(SIGTERM);
    int status = wait(timeout);
    if (status == -1 && childPid > 0) {
        // The negative PID addresses the child's whole group; the second kill covers a child that
        // has not yet become a group leader.
        kill(-childPid, SIGKILL);
        kill(childPid, SIGKILL);
        status = wait(std::chrono::seconds(5));
    }
    return status;
}

bool Process::running() {
    if (childPid <= 0) {
        return false;
    }
    // A zero timeout makes one check. An ended child is reaped by it, and its status is kept for a
    // later wait.
    return wait(std::chrono::milliseconds(0)) == -1;
}

std::string Process::output() const { return readFile(stdoutPath); }

std::string Process::errorOutput() const { return readFile(stderrPath); }

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (output().find(text) != std::string::npos) {
            return true;
        }
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            // Read once more because the child may have written the text and ended after the
            // search above.
            return output().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int runToEnd(Process& process, const std::string& program, const std::vector<std::string>& arguments,
             const std::string& workingDirectory) {
    if (!process.start(program, arguments, workingDirectory)) {
        return -1;
    }
    int status = process.wait();
    // A wait that ran out of time leaves the child running, so it is stopped here; the status is
    // 143 when SIGTERM ends it.
    if (status == -1) {
        status = process.stop();
    }
    return status;
}

}  // namespace vyn::test
