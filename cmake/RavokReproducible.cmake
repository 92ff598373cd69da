# Two builds of one commit give the same bytes (reproducible-builds.org):
# every timestamp the build writes (the changelog's date, the manual pages',
# the icons' in the window's resources, every file in the Debian package) is
# the time of the last commit, SOURCE_DATE_EPOCH; one set in the environment
# wins. Outside a git work tree with no such variable the build's own time
# stands, as before.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(RAVOK_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    set(RAVOK_SOURCE_DATE_EPOCH "")
    find_program(RAVOK_GIT git)
    if(RAVOK_GIT)
        execute_process(COMMAND ${RAVOK_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                        OUTPUT_VARIABLE RAVOK_SOURCE_DATE_EPOCH ERROR_QUIET
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        # A new commit or checkout moves the time: configure again then.
        execute_process(COMMAND ${RAVOK_GIT} -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
                        OUTPUT_VARIABLE git_dir ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(git_dir AND EXISTS ${git_dir}/logs/HEAD)
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
        endif()
    endif()
endif()
if(NOT RAVOK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    set(RAVOK_SOURCE_DATE_EPOCH "")
endif()

if(RAVOK_SOURCE_DATE_EPOCH)
    # string(TIMESTAMP) while configuring (the changelog, the manual pages).
    set(ENV{SOURCE_DATE_EPOCH} ${RAVOK_SOURCE_DATE_EPOCH})
    # The tools the build runs (Qt's rcc stamps each resource with its file's
    # time unless told otherwise).
    set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM
                 "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${RAVOK_SOURCE_DATE_EPOCH}")
endif()
