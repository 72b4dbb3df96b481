# Writes OUTPUT with the revision of the git checkout at SOURCE_DIR.
# Without git or without a commit the revision is all zeros.
set(revision "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE git_revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result
    ERROR_QUIET)
  if(git_result EQUAL 0 AND git_revision MATCHES "^[0-9a-f]+$")
    string(LENGTH "${git_revision}" length)
    if(length EQUAL 40)
      set(revision ${git_revision})
    endif()
  endif()
endif()
string(SUBSTRING ${revision} 0 7 short_revision)
set(content "// Generated at build time from the git checkout.
#include \"infra/Version.h\"

namespace vyn::infra {
const char* const Version::kRevision = \"${revision}\";
const char* const Version::kShortRevision = \"${short_revision}\";
}  // namespace vyn::infra
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
