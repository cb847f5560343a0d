#!/usr/bin/env bash
# Makes a Debian root of its own for building or running the module on another architecture
# or another Debian release: a directory with a Python and the test tools in it, from Debian's
# packages only.
#
#   tools/make_root.sh ARCH SUITE DIR [PACKAGE...]
#
#   ARCH     a Debian architecture (amd64, arm64, ...)
#   SUITE    a Debian suite (bookworm, bullseye, ...)
#   DIR      the root to make; a root already made there (DIR/.root-ready with the same
#            arguments) is left as it is, so a second run is quick
#   PACKAGE  extra packages beyond the base system, e.g. python3 python3-numpy
#
# The mirror is the one this machine's apt uses (MIRROR=... overrides it). Needs root and
# debootstrap.
#
# A root of this machine's own architecture is made by a full debootstrap. A root of a foreign
# architecture needs its programs run under qemu-user for debootstrap's second stage; where the
# kernel has the qemu binfmt handler registered, the second stage runs as usual. Where it has
# not (a container without binfmt_misc), the packages are only unpacked: no maintainer script
# runs, which leaves a root that is enough for running a program with `qemu-ARCH-static -L DIR`
# and for cross-compiling against (its headers and libraries), not for installing more into
# with apt.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 ARCH SUITE DIR [PACKAGE...]" >&2
  exit 2
fi
arch=$1
suite=$2
dir=$3
shift 3
packages=("$@")

stamp="$arch $suite ${packages[*]}"
if [ -f "$dir/.root-ready" ] && [ "$(cat "$dir/.root-ready")" = "$stamp" ]; then
  echo "root $dir ($stamp) is there"
  exit 0
fi

# The first plain Debian archive in this machine's apt sources (deb822 or one-line form).
host_mirror() {
  local uri
  uri=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{print $2}' | grep -v security | head -n 1 || true)
  fi
  echo "$uri"
}
mirror=${MIRROR:-$(host_mirror)}
if [ -z "$mirror" ]; then
  echo "no Debian mirror in this machine's apt sources: set MIRROR" >&2
  exit 1
fi

host_arch=$(dpkg --print-architecture)
include=$(IFS=,; echo "${packages[*]}")
include_opt=()
[ -n "$include" ] && include_opt=(--include="$include")

rm -rf "$dir"
mkdir -p "$dir"
if [ "$arch" = "$host_arch" ]; then
  debootstrap --arch="$arch" --variant=minbase "${include_opt[@]}" "$suite" "$dir" "$mirror"
else
  debootstrap --foreign --arch="$arch" --variant=minbase "${include_opt[@]}" "$suite" "$dir" "$mirror"
  qemu_arch=$arch
  case "$arch" in
    arm64) qemu_arch=aarch64 ;;
    amd64) qemu_arch=x86_64 ;;
    armhf | armel) qemu_arch=arm ;;
    ppc64el) qemu_arch=ppc64le ;;
  esac
  if [ -e "/proc/sys/fs/binfmt_misc/qemu-$qemu_arch" ]; then
    cp "$(command -v "qemu-$qemu_arch-static")" "$dir/usr/bin/"
    chroot "$dir" /debootstrap/debootstrap --second-stage
  else
    echo "no binfmt handler for $qemu_arch: unpacking the packages without configuring them"
    # Merged /usr: /lib, /bin and /sbin are links into /usr that the unpacking must keep.
    for deb in "$dir"/var/cache/apt/archives/*.deb; do
      dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$dir"
    done
    # The links that maintainer scripts would make with update-alternatives (libblas.so.3 of
    # numpy, for one), the highest priority first; relative, so that they resolve inside the
    # root under qemu's library prefix too.
    for deb in "$dir"/var/cache/apt/archives/*.deb; do
      dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst 2>/dev/null | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
        grep -oE 'update-alternatives --install([[:space:]]+[^[:space:]]+){3}[[:space:]]+[0-9]+' || true
    done | awk '{print $6, $3, $5}' | sort -rn | while read -r _ link target; do
      if [ -e "$dir$target" ] && [ ! -e "$dir$link" ] && [ ! -L "$dir$link" ]; then
        mkdir -p "$(dirname "$dir$link")"
        ln -sr "$dir$target" "$dir$link"
      fi
    done
  fi
fi
echo "$stamp" >"$dir/.root-ready"
echo "root $dir ($stamp) made"
