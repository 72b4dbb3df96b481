# The version record's revision comes from git at build time: a target that
# runs on every build rewrites the generated source only when the revision
# changed, so an unchanged checkout rebuilds nothing.
set(VYN_REVISION_CPP ${CMAKE_BINARY_DIR}/generated/Revision.cpp)
add_custom_target(vyn_revision
  BYPRODUCTS ${VYN_REVISION_CPP}
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${VYN_REVISION_CPP}
    -P ${CMAKE_SOURCE_DIR}/cmake/WriteRevision.cmake
  COMMENT "Reading the git revision"
  VERBATIM)
