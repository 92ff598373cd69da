# Cross build for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix): the POSIX-threads flavour of the compiler,
# which std::thread and std::mutex need.
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RAVOK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVOK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVOK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVOK_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot only; programs (code
# generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${RAVOK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt for Windows (scripts/windows-qt builds it): its prefix is searched like
# the sysroot, and its code generators (moc, rcc, uic) are the build
# machine's own Qt tools of the same version.
#   -DRAVOK_WINDOWS_QT=$(scripts/windows-qt)
# Try-compiles read this file again: they get the setting too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVOK_WINDOWS_QT)
if(RAVOK_WINDOWS_QT)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${RAVOK_WINDOWS_QT})
    list(PREPEND CMAKE_PREFIX_PATH ${RAVOK_WINDOWS_QT})
    set(QT_HOST_PATH /usr CACHE PATH "The build machine's Qt, for its tools")
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH
        "The build machine's Qt CMake packages")
endif()
