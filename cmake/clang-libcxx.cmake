# Clang with LLVM's libc++ instead of libstdc++: the toolchain of macOS and of most sanitizer
# work, built beside the default GCC build so that code only one compiler or standard library
# accepts cannot land.
#   cmake -S . -B build-clang -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake
# CLANG_SUFFIX picks a versioned compiler (clang++-19 by default; empty for plain clang++).
if(NOT DEFINED CLANG_SUFFIX)
  set(CLANG_SUFFIX -19)
endif()
set(CMAKE_C_COMPILER clang${CLANG_SUFFIX})
set(CMAKE_CXX_COMPILER clang++${CLANG_SUFFIX})
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -stdlib=libc++)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -stdlib=libc++)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -stdlib=libc++)
# Debian's libgtest is built with libstdc++: build GoogleTest from its source package.
set(ZELKO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree to build with the tests")
