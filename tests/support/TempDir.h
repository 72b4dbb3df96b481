#ifndef TESTS_SUPPORT_TEMPDIR_H_
#define TESTS_SUPPORT_TEMPDIR_H_

#include <filesystem>
#include <string>

namespace vyn::test {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }

    // Writes text to the file at the relative path, making parent directories.
    std::filesystem::path write(const std::string& relative, const std::string& text) const;

    // Makes a directory (and its parents) at the relative path.
    std::filesystem::path makeDir(const std::string& relative) const;

private:
    std::filesystem::path root;
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_TEMPDIR_H_
