#ifndef SRC_AV_FILEURL_H_
#define SRC_AV_FILEURL_H_

#include <filesystem>
#include <string>

namespace vyn::av {

// The URL under which FFmpeg opens a local file path. FFmpeg reads a leading
// "name:" of a path as a protocol ("http:", "pipe:", ...), so a client-given
// relative path could otherwise reach the network or a file descriptor; the
// explicit "file:" protocol makes the path name a file and nothing else.
inline std::string fileUrl(const std::filesystem::path& file) { return "file:" + file.string(); }

}  // namespace vyn::av

#endif  // SRC_AV_FILEURL_H_
