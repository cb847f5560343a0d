#!/usr/bin/env bash
# Builds a CPython 3.11 inside a Debian root whose own Python is older (Debian 11 has 3.9), from
# the upstream source in Debian's source package of python3.11, with the root's own compiler and
# libraries, into /opt/python3.11 of the root. A second run is quick.
#
#   tools/root_python.sh ROOT        (needs root, for chroot)
#
# The root needs build-essential and the -dev packages of the modules pip and the tests use:
# libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev (see the Makefile).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 ROOT" >&2
  exit 2
fi
root=$(cd "$1" && pwd)
python=/opt/python3.11/bin/python3.11
# Built where /proc and /dev/shm are there, as on a machine: without them configure finds no
# working sem_open and leaves multiprocessing without its locks.
. "$(dirname "$0")/in_root.sh"
inside() { in_root "$root" "$@"; }
check='import ssl, ctypes, sqlite3, zlib, lzma, bz2, multiprocessing.synchronize; print("CPython", __import__("sys").version.split()[0], "in the root")'
if [ -x "$root$python" ] && inside "$python" -c "$check"; then
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian_apt.sh"
work="$root/opt/src"
mkdir -p "$work"
(cd "$work" && debian_apt "$work" bookworm "$(dpkg --print-architecture)" source --download-only python3.11)
tar -xzf "$(ls "$work"/python3.11_*.orig.tar.gz)" -C "$work"
source_dir=$(basename "$(find "$work" -maxdepth 1 -type d -name 'Python-3.11*' | head -n 1)")
inside /bin/sh -ec "cd /opt/src/$source_dir
  make distclean > /dev/null 2>&1 || true
  ./configure --prefix=/opt/python3.11 --with-ensurepip=install > /opt/src/configure.log 2>&1
  make -j${JOBS:-4} > /opt/src/make.log 2>&1
  make install > /opt/src/install.log 2>&1"
inside "$python" -c "$check"
