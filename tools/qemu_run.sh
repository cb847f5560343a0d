#!/bin/sh
# Runs a program of a cross build under qemu-user, with a Debian root of the target for its
# libraries, where the kernel has no binfmt handler for the target:
#
#   tools/qemu_run.sh ROOT PROGRAM [ARG...]
#
# The program is told that its own name (argv[0]) is this script, and the program and root are
# left in the environment: a program that starts itself again (GoogleTest's death tests run
# their child as a fresh process) then starts this script, which the kernel runs, and the child
# runs under qemu as well. The target is the one of qemu-aarch64-static unless QEMU names another.
set -eu
if [ -z "${ZELKO_QEMU_PROGRAM:-}" ]; then
  ZELKO_QEMU_ROOT=$1
  ZELKO_QEMU_PROGRAM=$2
  shift 2
  export ZELKO_QEMU_ROOT ZELKO_QEMU_PROGRAM
fi
exec "${QEMU:-qemu-aarch64-static}" -L "$ZELKO_QEMU_ROOT" -0 "$0" "$ZELKO_QEMU_PROGRAM" "$@"
