# Writes the header that tells the programs' version: the project's, and the
# git commit of the sources when they are a git work tree and git is there.
# Run as a script at every build (cmake -P), so that the commit is the one
# built; the header is rewritten only when it changes, so that nothing is
# compiled again for nothing.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P RavokVersion.cmake
set(commit "")
find_program(GIT git)
if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
        set(commit "")
    endif()
endif()
file(WRITE ${OUTPUT}.new "#pragma once
// Written by cmake/RavokVersion.cmake at build time.
namespace ravok {
inline constexpr const char* kVersion = \"${VERSION}\";
// The git commit built; empty when the build did not know it.
inline constexpr const char* kCommit = \"${commit}\";
}  // namespace ravok
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
