/*
 * Creates a uniquely named directory, builds files and subdirectories below it, and deletes the
 * tree at the end.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace vyn::test {

TempDir::TempDir() {
    std::string pattern = "/tmp/vyn_test_dir_XXXXXX";
    // mkdtemp fills in the X characters in place. On failure root stays empty, which tells the
    // destructor to remove nothing.
    if (mkdtemp(pattern.data())) {
        root = pattern;
    }
}

TempDir::~TempDir() {
    // Passing an error code keeps remove_all from throwing out of the destructor.
    std::error_code error;
    if (!root.empty()) {
        std::filesystem::remove_all(root, error);
    }
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& text) const {
    std::filesystem::path file = root / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
}

std::filesystem::path TempDir::makeDir(const std::string& relative) const {
    std::filesystem::path dir = root / relative;
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace vyn::test
