#ifndef TESTS_SUPPORT_PROCESS_H_
#define TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vyn::test {

// A child process started from an argument vector, with its standard output
// and standard error going to files that the test reads. Stopped by its PID:
// the destructor kills a child that is still running.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts program with arguments (not counting argv[0]) in workingDirectory
    // (empty: the test's own), with extra environment variables set (an empty
    // value unsets one). Returns false when the child could not be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& workingDirectory = {}, const std::map<std::string, std::string>& environment = {});

    // Waits for the child to exit; returns its exit status, 128 + signal when
    // a signal ended it, or -1 after the timeout (the child keeps running).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Sends signal to the child when it runs.
    void signal(int number);

    // Sends SIGTERM, waits up to the timeout, then SIGKILL. Returns the exit status.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool running();
    pid_t pid() const { return childPid; }

    // When positive, the soft and hard limit of open files that the next
    // child starts with (set in the child before exec).
    long openFileLimit = 0;

    // Everything the child wrote so far.
    std::string output() const;
    std::string errorOutput() const;

    // Waits until the child's standard output contains text; false after the
    // timeout or when the child exited without writing it.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    pid_t childPid = -1;
    int exitStatus = -1;
    std::string stdoutPath;
    std::string stderrPath;
};

// Runs a program to its end and returns its status; output in the Process.
int runToEnd(Process& process, const std::string& program, const std::vector<std::string>& arguments,
             const std::string& workingDirectory = {});

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_PROCESS_H_
