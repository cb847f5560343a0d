# Sourced by the scripts that run programs inside a Debian root (tools/root_python.sh,
# tools/test_wheel_in_root.sh).
#
#   in_root ROOT COMMAND [ARG...]
#
# Runs COMMAND chrooted into ROOT in a private mount namespace with the root's /proc mounted (the
# address-space tests read /proc/self/status) and a /dev/shm (multiprocessing's locks are POSIX
# semaphores there, and CPython's configure looks for a working sem_open); the mounts go with the
# namespace.
in_root() {
  local root=$1
  shift
  unshare --mount --propagation private -- /bin/sh -ec \
    'mount -t proc proc "$0/proc"; mkdir -p "$0/dev/shm"; mount -t tmpfs shm "$0/dev/shm"; exec chroot "$0" "$@"' \
    "$root" "$@"
}
