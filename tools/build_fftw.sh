#!/usr/bin/env bash
# Builds FFTW (double precision, with its threads library) for a wheel: from Debian's source
# package, configured as Debian configures it (the same SIMD kinds and compiler flags, so the
# transforms give the bits of Debian's libfftw3), but linked against the wheel's older C library
# (tools/make_sysroot.sh) so that it loads wherever the wheel does.
#
#   tools/build_fftw.sh ARCH SYSROOT PREFIX   (ARCH: amd64 or arm64; a second run is quick)
#
# Leaves PREFIX/lib/libfftw3.so*, libfftw3_threads.so*, pkgconfig/fftw3.pc, the headers, and
# PREFIX/share/doc/fftw3/copyright (Debian's copyright file, which the wheel carries).
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 ARCH SYSROOT PREFIX" >&2
  exit 2
fi
arch=$1
sysroot=$(cd "$2" && pwd)
mkdir -p "$3"
prefix=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian_apt.sh"

# The version this machine's FFTW was built from, so that a wheel matches a build on it.
version=$(dpkg-query -W -f='${source:Version}' libfftw3-double3 2>/dev/null || true)
version=${version:-3.3.10-1}
stamp="fftw3 $version $arch $(cat "$sysroot/.sysroot-ready")"
if [ -f "$prefix/.fftw-ready" ] && [ "$(cat "$prefix/.fftw-ready")" = "$stamp" ]; then
  exit 0
fi

case "$arch" in
  amd64) processor=x86_64; simd=(--enable-sse2 --enable-avx) ;;
  # Debian enables NEON for single precision only.
  arm64) processor=aarch64; simd=() ;;
  *) echo "no wheel for $arch" >&2; exit 2 ;;
esac

work="$prefix.src"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
(cd "$work" && debian_apt "$work" bookworm "$(dpkg --print-architecture)" source "fftw3=$version")
source_dir=$(find "$work" -maxdepth 1 -type d -name 'fftw3-*' | head -n 1)

# Debian's flags for the package (hardening=+all, as its rules set), then the baseline.
flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$arch dpkg-buildflags --get CFLAGS)
ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)
host=$processor-linux-gnu
cc=$([ "$processor" = "$(uname -m)" ] && echo gcc || echo "$host-gcc")
baseline=$("$here/baseline/flags.sh" "$processor" "$sysroot" compile-c)
libdirs=$("$here/baseline/flags.sh" "$processor" "$sysroot" link)
cd "$source_dir"
./configure --build="$(gcc -dumpmachine)" --host="$host" --prefix="$prefix" \
  --enable-shared --disable-static --enable-threads --disable-fortran "${simd[@]}" \
  CC="$cc $baseline" CFLAGS="$flags" LDFLAGS="$ldflags $libdirs" > "$work/configure.log"
make -j"${JOBS:-6}" > "$work/make.log"
# Installed stripped of their debugging symbols, as Debian ships them.
make install-strip > "$work/install.log"
mkdir -p "$prefix/share/doc/fftw3"
cp debian/copyright "$prefix/share/doc/fftw3/copyright"
echo "$stamp" > "$prefix/.fftw-ready"
echo "FFTW $version for $arch in $prefix"
