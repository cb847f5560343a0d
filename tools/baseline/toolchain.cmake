# The wheel's build: this machine's GCC (x86-64, or Debian's cross GCC for ARM64) compiling and
# linking against glibc 2.31 of Debian 11 (tools/make_sysroot.sh), with the symbol versions of
# glibc 2.28 (glibc_2_28.h) and the C++ library linked in statically, so that the extension needs
# nothing newer than manylinux_2_28 from the machine it is installed on.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=tools/baseline/toolchain.cmake -DZELKO_SYSROOT=DIR
#         [-DZELKO_TARGET_ARCH=aarch64] ...
#
# The sysroot only supplies the C library: the other libraries and headers (Python's, Boost's,
# FFTW's prefix on PKG_CONFIG_PATH) are found where they are, so CMAKE_SYSROOT stays unset.
set(ZELKO_TARGET_ARCH "x86_64" CACHE STRING "The processor of the wheel: x86_64 or aarch64")
set(ZELKO_SYSROOT "" CACHE PATH "The glibc 2.31 sysroot of the wheel's processor")
# The compiler checks run in projects of their own, which need the same two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELKO_SYSROOT ZELKO_TARGET_ARCH)
if(NOT ZELKO_SYSROOT)
  message(FATAL_ERROR "ZELKO_SYSROOT: the sysroot that tools/make_sysroot.sh makes")
endif()
set(ZELKO_WHEEL_BASELINE ON CACHE BOOL "Build against the wheel's glibc baseline" FORCE)

set(multiarch "${ZELKO_TARGET_ARCH}-linux-gnu")
set(cross OFF)
if(NOT ZELKO_TARGET_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(cross ON)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${ZELKO_TARGET_ARCH})
  set(CMAKE_C_COMPILER ${multiarch}-gcc)
  set(CMAKE_CXX_COMPILER ${multiarch}-g++)
endif()

# The flags, shared with FFTW's build, come from flags.sh.
foreach(kind compile-c compile-cxx link)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/flags.sh ${ZELKO_TARGET_ARCH} ${ZELKO_SYSROOT} ${kind}
    OUTPUT_VARIABLE flags_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(CMAKE_C_FLAGS_INIT "${flags_compile-c}")
set(CMAKE_CXX_FLAGS_INIT "${flags_compile-cxx}")
# Programs are linked here only by the configure checks (whether libquadmath links, whether
# threads need -pthread); they link this machine's libgcc_s and C++ library, whose own needs of
# a newer glibc the sysroot cannot meet and which the checks do not ask about.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${flags_link} -Wl,--allow-shlib-undefined")
# The C++ library linked in stays private to the module (--exclude-libs), so it neither serves nor
# takes the symbols of the C++ library that another extension in the same process loads.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${flags_link} -static-libstdc++ -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${flags_link} -static-libstdc++ -Wl,--exclude-libs,ALL")
if(cross)
  # Boost's CMake package as the sysroot links it (its headers, which need no C library, are
  # this machine's).
  list(APPEND CMAKE_PREFIX_PATH ${ZELKO_SYSROOT}/usr)
  # The target's Python headers, which the sysroot carries; the extension links no libpython.
  set(Python_INCLUDE_DIR ${ZELKO_SYSROOT}/usr/include/python3.11 CACHE PATH "" FORCE)
endif()
