# Instrumentation that applies to every target, so that a library and the
# tests that call it agree on it (ASan needs the whole program instrumented).

if(RAVOK_SANITIZE AND RAVOK_FUZZ)
    message(FATAL_ERROR "RAVOK_FUZZ already builds with the sanitizers; use one of the two")
endif()

if(RAVOK_SANITIZE)
    # Stop at the first undefined behaviour instead of printing and going on,
    # so that a test run fails on it.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

if(RAVOK_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "RAVOK_FUZZ needs clang (configure with CXX=clang++-14)")
    endif()
    # Coverage feedback in every library; the fuzzer's own main is linked
    # into the fuzz targets alone.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
