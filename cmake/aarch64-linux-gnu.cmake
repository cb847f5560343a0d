# A cross build for ARM64 Linux with Debian's cross compiler, against the headers and libraries of
# an arm64 Debian root (tools/make_root.sh); the programs built run under qemu-user with that root
# as their library prefix, so the tests run from ctest as at home.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DZELKO_SYSROOT=/path/to/arm64/root
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# GCC notes, in Boost headers, that it passes some pairs as before 10.1: nothing here mixes
# builds of two compilers.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# try_compile reads this file again without the cache: it needs the root passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELKO_SYSROOT)
if(NOT ZELKO_SYSROOT)
  message(FATAL_ERROR "ZELKO_SYSROOT: the arm64 Debian root to build against")
endif()
set(CMAKE_SYSROOT ${ZELKO_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${ZELKO_SYSROOT})
# Tools (the Python that runs the build's own scripts) come from this machine, everything
# linked or included from the root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZELKO_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${ZELKO_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ZELKO_SYSROOT}/usr/share/pkgconfig)
# Through a script, so that a test that starts itself again runs under qemu too.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/qemu_run.sh ${ZELKO_SYSROOT})
# The root's Python headers; the extension links no libpython.
set(Python_INCLUDE_DIR ${ZELKO_SYSROOT}/usr/include/python3.11 CACHE PATH "")
