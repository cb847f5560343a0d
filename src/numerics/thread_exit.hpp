// The unwind that ends a thread.
//
// pthread_exit and thread cancellation end a thread by unwinding its stack as
// an exception would, running the destructors on the way; CPython ends its
// other threads so when the interpreter finalizes. A catch (...) takes that
// unwind too and must rethrow it: the C library aborts the process when a
// handler ends without doing so. And it passes only through frames that are
// not noexcept, since one that is calls std::terminate.
#pragma once

#include <exception>

namespace zelko {

// Call first in every catch (...): rethrows the unwind that ends the thread,
// and returns for every C++ exception. To the C++ runtime that unwind is a
// foreign exception (libstdc++ names it abi::__forced_unwind, libc++abi has
// no name for it), and a foreign exception is the one kind that no
// exception_ptr can hold. Another language's exception, should one ever reach
// a frame of ours, is passed on the same way rather than taken for a fault.
inline void rethrow_if_thread_exit() {
  if (!std::current_exception()) throw;
}

}  // namespace zelko
