#!/usr/bin/env bash
# The compiler and linker flags of a wheel build, for FFTW's configure (tools/build_fftw.sh) and
# for CMake (toolchain.cmake) alike:
#
#   tools/baseline/flags.sh ARCH SYSROOT compile-c|compile-cxx|link   (ARCH: x86_64 or aarch64)
#
# compile-c, compile-cxx: the sysroot, the glibc 2.28 symbol versions forced on every file, and, for a cross
#   build, the header search written out in full: Debian's cross GCC searches its own copy of
#   the target's newer glibc headers before the sysroot's, so the standard search is turned off
#   and rebuilt with the sysroot's C headers after the compiler's own (C++ headers first, whose
#   #include_next must find the C library's).
# link: the sysroot's C library (and, for a cross build, its start files) before the compiler's.
set -euo pipefail
arch=$1
sysroot=$2
what=$3
here=$(cd "$(dirname "$0")" && pwd)
multiarch=$arch-linux-gnu
native=$(uname -m)
case "$what" in
  compile-c | compile-cxx)
    flags="--sysroot=$sysroot -include $here/glibc_2_28.h"
    if [ "$arch" != "$native" ]; then
      gcc_include=$("$multiarch-gcc" -print-file-name=include)
      version=$("$multiarch-gcc" -dumpversion)
      cxx=$(dirname "$("$multiarch-gcc" -print-libgcc-file-name)")/../../../../$multiarch/include/c++/$version
      cxx=$(realpath "$cxx")
      flags="$flags -nostdinc"
      [ "$what" = compile-cxx ] && flags="$flags -isystem $cxx -isystem $cxx/$multiarch -isystem $cxx/backward"
      flags="$flags -isystem $gcc_include -isystem $sysroot/usr/include/$multiarch -isystem $sysroot/usr/include"
    fi
    echo "$flags" ;;
  link)
    flags="-L$sysroot/usr/lib/$multiarch -L$sysroot/lib/$multiarch"
    [ "$arch" != "$native" ] && flags="-B$sysroot/usr/lib/$multiarch/ $flags"
    echo "$flags" ;;
  *) echo "usage: $0 ARCH SYSROOT compile-c|compile-cxx|link" >&2; exit 2 ;;
esac
