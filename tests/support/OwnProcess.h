#ifndef TESTS_SUPPORT_OWNPROCESS_H_
#define TESTS_SUPPORT_OWNPROCESS_H_

#include <chrono>
#include <map>
#include <string>

namespace vyn::test {

// For a test that leaves its process in a state no later test could work in
// (an audio library that cannot be shut down once its JACK server has gone),
// or that needs a variable in its environment from the very start (one that
// a library reads once per process): runs the current test again, alone, in
// a child process of this test binary with the extra environment, whether
// the binary runs whole or one test at a time.
//
// Returns true in that child, where the test goes on. In the calling process
// it waits for the child, fails the test unless the child passed (showing
// the child's output) and returns false: the test body ends there, as in
//     if (!test::inOwnProcess()) return;
bool inOwnProcess(const std::map<std::string, std::string>& environment = {},
                  std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_OWNPROCESS_H_
