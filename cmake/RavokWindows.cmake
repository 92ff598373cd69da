# The Windows build: built with mingw-w64 (natively or, on Debian, as a cross
# build with cmake/toolchain-mingw64.cmake) and, when cross-built, run under
# Wine by CTest.

# ravok_windows_resource(<target> <description>): the program's version
# resource and, for the window, its icon, as Explorer and the task bar show
# them.
function(ravok_windows_resource target description)
    if(NOT WIN32)
        return()
    endif()
    set(RAVOK_RC_NAME ${target})
    set(RAVOK_RC_DESCRIPTION "${description}")
    set(RAVOK_RC_ICON "")
    get_target_property(_ravok_gui ${target} WIN32_EXECUTABLE)
    if(_ravok_gui)
        set(RAVOK_RC_ICON "1 ICON \"${PROJECT_SOURCE_DIR}/data/icons/ravok.ico\"")
    endif()
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/data/windows/ravok.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    if(_ravok_gui)
        set_source_files_properties(${rc} PROPERTIES
            OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/data/icons/ravok.ico)
    endif()
endfunction()

if(NOT WIN32)
    return()
endif()

# Every program carries its C++ runtime and threads library, so it runs from
# its build directory, under Wine or on a Windows machine, without a search
# path for mingw's DLLs.
if(MINGW)
    add_link_options(-static)
endif()

if(CMAKE_CROSSCOMPILING)
    # CTest and the custom commands run the Windows programs through
    # scripts/wine-run, with a Wine prefix of this build directory.
    set(RAVOK_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        set(CMAKE_CROSSCOMPILING_EMULATOR
            "${PROJECT_SOURCE_DIR}/scripts/wine-run;--prefix;${RAVOK_WINEPREFIX}")
    endif()

    # Header-only libraries of the build machine. Their own CMake packages
    # point at /usr/include, which would put the build machine's C library
    # headers ahead of mingw's; a directory holding just these two does not.
    set(_ravok_host_headers "${CMAKE_BINARY_DIR}/host-headers")
    file(MAKE_DIRECTORY "${_ravok_host_headers}")
    foreach(_ravok_spec "CLI11::CLI11=CLI" "nlohmann_json::nlohmann_json=nlohmann")
        string(REPLACE "=" ";" _ravok_spec "${_ravok_spec}")
        list(GET _ravok_spec 0 _ravok_target)
        list(GET _ravok_spec 1 _ravok_dir)
        if(TARGET ${_ravok_target})
            continue()
        endif()
        if(NOT IS_DIRECTORY "/usr/include/${_ravok_dir}")
            message(FATAL_ERROR "${_ravok_target}: /usr/include/${_ravok_dir} not found "
                                "(Debian packages libcli11-dev, nlohmann-json3-dev)")
        endif()
        file(CREATE_LINK "/usr/include/${_ravok_dir}" "${_ravok_host_headers}/${_ravok_dir}"
             SYMBOLIC)
        add_library(${_ravok_target} INTERFACE IMPORTED)
        set_target_properties(${_ravok_target} PROPERTIES
            INTERFACE_INCLUDE_DIRECTORIES "${_ravok_host_headers}")
    endforeach()
endif()

# GoogleTest built from source with this compiler: Debian ships its source
# (package googletest, /usr/src/googletest) but no Windows libraries.
macro(ravok_googletest_from_source)
    if(NOT TARGET GTest::gtest)
        find_package(GTest QUIET)
    endif()
    if(NOT TARGET GTest::gtest)
        set(RAVOK_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH
            "GoogleTest source tree for the Windows build")
        if(NOT EXISTS "${RAVOK_GOOGLETEST_SOURCE}/CMakeLists.txt")
            message(FATAL_ERROR "GoogleTest source not found in ${RAVOK_GOOGLETEST_SOURCE} "
                                "(Debian package googletest)")
        endif()
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        # GoogleTest's own Windows threading, not winpthreads.
        set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
        add_subdirectory("${RAVOK_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest"
                         EXCLUDE_FROM_ALL SYSTEM)
        # GoogleTest names its targets GTest::gtest and GTest::gtest_main itself.
    endif()
endmacro()

