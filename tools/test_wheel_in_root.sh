#!/usr/bin/env bash
# Tries a wheel where its users install it: in a Debian root of another release or processor,
# pip installs it into a fresh virtual environment, then the example and the fast Python tests
# run against the installed package (the checkout's tests, no build tree anywhere in sight).
#
#   tools/test_wheel_in_root.sh ROOT PYTHON WHEEL [QEMU]
#
#   ROOT    a root made by tools/make_root.sh
#   PYTHON  the interpreter inside the root (e.g. /opt/python3.11/bin/python3.11)
#   WHEEL   the repaired wheel
#   QEMU    for a root of another processor: qemu-user (e.g. qemu-aarch64-static), which runs
#           the root's programs with the root as their library prefix; the root's Debian
#           packages of numpy, scipy, mpmath, pytest and hypothesis serve the tests. Without it
#           the root is entered with chroot and pip brings those from PyPI.
#
# Needs root (chroot) or qemu-user. Prints the example's output and pytest's summary.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 ROOT PYTHON WHEEL [QEMU]" >&2
  exit 2
fi
root=$(cd "$1" && pwd)
python=$2
wheel=$3
qemu=${4:-}
checkout=$(cd "$(dirname "$0")/.." && pwd)

trial=/opt/zelko-trial
rm -rf "$root$trial"
mkdir -p "$root$trial/src"
# The checkout's own files (the tests and the example), not its build trees.
(cd "$checkout" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$root$trial/src")
cp "$wheel" "$root$trial/"
wheel_name=$(basename "$wheel")

if [ -n "$qemu" ]; then
  # The root's programs run under qemu-user with the root as their prefix, given by their paths
  # from here. Without a binfmt handler the kernel cannot start a foreign program itself, so the
  # environment's `python` is a script that starts the interpreter under qemu and tells it that
  # it is `python` (-0): the environment is found from there, and the tests' child interpreters
  # (sys.executable) go through the script again. The environment sees the root's Debian
  # packages (numpy, scipy, mpmath, pytest, hypothesis, pip).
  venv="$root$trial/venv"
  # A root only unpacked (no binfmt handler, so no maintainer script ran) lacks the links that
  # update-alternatives makes, among them numpy's BLAS and LAPACK: made here as it would.
  for library in "$root"/usr/lib/*-linux-gnu/blas/lib*.so.3 "$root"/usr/lib/*-linux-gnu/lapack/lib*.so.3; do
    [ -e "$library" ] || continue
    link="$(dirname "$(dirname "$library")")/$(basename "$library")"
    [ -e "$link" ] || ln -s "$(basename "$(dirname "$library")")/$(basename "$library")" "$link"
  done
  QEMU_LD_PREFIX="$root" "$qemu" -L "$root" "$root$python" -m venv --system-site-packages --without-pip "$venv"
  rm -f "$venv/bin/python"
  printf '#!/bin/sh\nexec %s -L %s -0 "$0" %s "$@"\n' "$(command -v "$qemu")" "$root" "$root$python" > "$venv/bin/python"
  chmod +x "$venv/bin/python"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-index --no-deps \
    "$root$trial/$wheel_name"
  "$venv/bin/python" -c 'import platform; print("in the root:", platform.machine(), platform.libc_ver())'
  (cd "$root$trial/src" && "$venv/bin/python" examples/dpsgd_accounting.py)
  # The type checkers' tests of the stubs are left out: pyright runs on Node.js, a program of
  # its own that qemu cannot start for it, and the root has no mypy; the stubs are the same
  # files on both processors, and the x86-64 trial and `make test` check them. So are the
  # tests under an address-space limit: qemu-user does not apply a limit that the program it
  # runs sets (the emulator, in the same process, would run out of room).
  (cd "$root$trial/src/tests/python" && "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    -m 'not slow' -k 'not address_space_limit' --ignore=test_stubs.py .)
else
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # pip inside trusts what this machine's trusts (a proxy of its network may sign for PyPI).
  cp "${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}" "$root$trial/ca.crt"
  . "$checkout/tools/in_root.sh"
  inside() {
    in_root "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root PIP_CERT=$trial/ca.crt "$@"
  }
  inside "$python" -m venv "$trial/venv"
  inside "$trial/venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
  inside "$trial/venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    "$trial/$wheel_name" numpy scipy mpmath pytest hypothesis mypy 'pyright[nodejs]'
  inside "$trial/venv/bin/python" -c 'import platform; print("glibc in the root:", platform.libc_ver())'
  inside /bin/sh -c "cd $trial/src && $trial/venv/bin/python examples/dpsgd_accounting.py"
  inside /bin/sh -c "cd $trial/src/tests/python && $trial/venv/bin/python -m pytest -q -p no:cacheprovider -m 'not slow' ."
fi
