/* Linked into the extension of a wheel build only. The C++ library is linked in statically,
 * from a GCC built against glibc 2.36, and it refers to two things that glibc 2.31 lacks:
 *
 * __libc_single_threaded (2.32) lets the C++ library skip atomic operations while the process
 * has one thread. Kept at zero it always says "maybe several threads", so every reference count
 * and guard is atomic: what the C++ library does with a C library that lacks the flag.
 *
 * arc4random (2.36) is one of the sources std::random_device can be asked for by name. The same
 * random bytes come from the getrandom system call, which glibc has had since 2.25.
 */
#include <sys/random.h>
#include <cerrno>
#include <cstdint>
#include <system_error>

extern "C" {

__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

__attribute__((visibility("hidden"))) std::uint32_t arc4random() {
  std::uint32_t value;
  for (;;) {
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    // Four bytes come whole or not at all; a signal may interrupt the wait for
    // the kernel's first seeding of its random source. Any other failure (a
    // kernel without the call) is the C++ library's error to report, never a
    // loop without end.
    if (got < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "getrandom");
  }
}
}
