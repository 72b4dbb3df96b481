#ifndef SRC_INFRA_VERSION_H_
#define SRC_INFRA_VERSION_H_

namespace vyn::infra {

// The version record: fixed numbers and branch, the revision supplied by the
// build from git (all zeros when the checkout has no commit).
struct Version {
    static constexpr int kMajor = 0;
    static constexpr int kMinor = 0;
    static constexpr int kPatch = 7;
    static constexpr const char* kBranch = "HEAD";
    // 40 hexadecimal digits.
    static const char* const kRevision;
    // The first 7 hexadecimal digits of kRevision.
    static const char* const kShortRevision;
};

}  // namespace vyn::infra

#endif  // SRC_INFRA_VERSION_H_
