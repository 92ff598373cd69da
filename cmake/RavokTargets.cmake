# Per-target settings: the language level and warnings belong to each target,
# never to the global flags.
function(ravok_target_defaults target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    # No path of the machine that built it in a program (debug information,
    # the build ID made from it), so that two trees build the same bytes.
    # The last map that fits a path is taken: the build tree's last, as it
    # may lie inside the sources. No trailing slash, or the compiler's own
    # directory (the build tree itself) would not fit.
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                                                 -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
    endif()
    # Debian's hardening flags (dpkg-buildflags with hardening=+all): checked
    # buffer functions, a stack protector, read-only relocations bound at
    # start. Not under the sanitizers, whose own checks these would get in
    # the way of, and not for the Windows cross build.
    if(NOT RAVOK_SANITIZE AND NOT CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE
            $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>
            -fstack-protector-strong -Wformat -Werror=format-security)
        target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
    endif()
endfunction()

# ravok_add_test(<name> SOURCES <files...> [LIBS <libs...>] [ENVIRONMENT <VAR=value...>]
#                [TIMEOUT <seconds>] [OWN_MAIN] [WRAPPER <command...>])
# One GoogleTest executable per area, registered with CTest as one test.
# OWN_MAIN: the sources bring their own main() (to set up Qt first).
# WRAPPER: a command that runs the test (through the emulator of a cross
# build), e.g. one that provides serial ports.
function(ravok_add_test name)
    cmake_parse_arguments(ARG "OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;WRAPPER" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    ravok_target_defaults(${name})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE GTest::gtest ${ARG_LIBS})
    if(NOT ARG_OWN_MAIN)
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    if(ARG_WRAPPER)
        add_test(NAME ${name} COMMAND ${ARG_WRAPPER} ${CMAKE_CROSSCOMPILING_EMULATOR}
                                      $<TARGET_FILE:${name}> --gtest_color=no)
    else()
        add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    endif()
    if(ARG_ENVIRONMENT)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    if(ARG_TIMEOUT)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    else()
        set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    endif()
endfunction()
