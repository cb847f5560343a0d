#!/usr/bin/env bash
# Makes the C library that the wheels are linked against: glibc's headers and libraries of
# Debian 11 (glibc 2.31) for one architecture, unpacked from Debian's packages into DIR. The
# compiler stays this machine's GCC (and its C++ library, linked statically), so the code is
# compiled as today; only the C library's symbol versions come from the older release.
#
#   tools/make_sysroot.sh ARCH DIR      (ARCH: amd64 or arm64; a second run is quick)
#
# Needs no root: the packages come through an apt configuration of its own (tools/debian_apt.sh).
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 ARCH DIR" >&2
  exit 2
fi
arch=$1
dir=$2
suite=bullseye
packages=(libc6 libc6-dev linux-libc-dev libcrypt1 libcrypt-dev)
stamp="$arch $suite ${packages[*]}"
if [ -f "$dir/.sysroot-ready" ] && [ "$(cat "$dir/.sysroot-ready")" = "$stamp" ]; then
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian_apt.sh"

rm -rf "$dir"
mkdir -p "$dir/debs"
dir=$(cd "$dir" && pwd)
(cd "$dir/debs" && debian_apt "$dir/debs" "$suite" "$arch" download "${packages[@]}")
for deb in "$dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$dir"
done
# A cross build compiles against the target's Python headers (the extension links no libpython):
# those of Debian 12's 3.11, headers only, beside the older C library.
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  (cd "$dir/debs" && debian_apt "$dir/debs" bookworm "$arch" download libpython3.11-dev)
  dpkg-deb -x "$(ls "$dir"/debs/libpython3.11-dev_*.deb)" "$dir"
fi
# The development links point at absolute paths (/lib/...), which the linker would follow into
# this machine's own, newer C library: they are made relative to the sysroot.
find "$dir" -path "$dir/debs" -prune -o -type l -lname '/*' -print | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir$target")" "$link"
done
# Header-only libraries the module compiles in, and the native tests' GoogleTest, do not depend on
# the C library: this machine's.
for header in boost gtest gmock; do
  [ -e "/usr/include/$header" ] && ln -sfn "/usr/include/$header" "$dir/usr/include/$header"
done
# Boost's CMake package finds its headers relative to itself, so its links here point a cross
# build's find_package(Boost) at the sysroot's link to the headers.
cmake_dir="$dir/usr/lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)/cmake"
mkdir -p "$cmake_dir"
for package in /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/cmake/[Bb]oost*; do
  [ -e "$package" ] && ln -sfn "$package" "$cmake_dir/$(basename "$package")"
done
echo "$stamp" > "$dir/.sysroot-ready"
echo "sysroot $dir ($stamp) made"
