// Stopping a long call early, when the caller asks for it (Ctrl-C in Python).
//
// The thread that starts a call opens a Scope with a probe: a function that
// says whether the call must stop. Check points in long loops call check().
// On that thread, check() runs the probe; once the probe says stop, check()
// throws Stopped there and on every pool thread that works for the call (they
// see a flag and never run the probe), so the call unwinds with every buffer
// released by its owner. Without a Scope, check() does nothing: the core
// library alone never stops early. Where loops place their check points is
// in check_points.hpp.
//
// Only the innermost open call of a thread runs its probe. A probe may start
// another call on the same thread (a signal handler that calls the module);
// while that call runs, a check point of the interrupted call reached on this
// thread reads its flag only, so that nothing the inner call's probe would
// see (a handler's exception) is taken by the outer call behind its back.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelko::interrupt {

// Thrown at a check point once the call must stop. It carries nothing: the
// reason (a Python exception raised by a signal handler) stays with whoever
// installed the probe. Not a std::exception, so that nothing taking library
// exceptions for faults mistakes it for one; only the call frame catches it.
struct Stopped {};

// True when the call must stop. Runs only on the thread that opened the
// Scope, between check points, and may run arbitrary code there (a Python
// signal handler), so no lock of ours may be held at a check point.
using Probe = bool (*)();

struct CallState {
  Probe probe = nullptr;
  std::atomic<bool> stopped{false};
};

// The state of the call that the current thread works for, or nullptr.
CallState* current() noexcept;

// The call that this thread opened last and has not yet closed, or nullptr
// (always so on pool threads): the one call whose probe it may run.
CallState* innermost() noexcept;

// One call on the calling thread. Scopes nest (a signal handler may start
// another call at a check point); each call has its own stop.
class Scope {
 public:
  explicit Scope(Probe probe) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  CallState state_;
  CallState* previous_;
  CallState* enclosing_;
};

// Runs pool work on behalf of `state` (captured on the calling thread): check
// points inside it see that call's stop. A null state makes them no-ops, as
// Suspend does.
class WorkFor {
 public:
  explicit WorkFor(CallState* state) noexcept;
  ~WorkFor();
  WorkFor(const WorkFor&) = delete;
  WorkFor& operator=(const WorkFor&) = delete;

 private:
  CallState* previous_;
};

// No check point stops inside it: for code that runs under a foreign library
// (FFTW's thread callback) through which an exception must not pass.
class Suspend : public WorkFor {
 public:
  Suspend() noexcept : WorkFor(nullptr) {}
};

[[noreturn]] void throw_stopped();

// The check point: throws Stopped when the current call must stop.
inline void check() {
  CallState* state = current();
  if (state == nullptr) return;
  if (state->stopped.load(std::memory_order_relaxed)) throw_stopped();
  if (state->probe != nullptr && state == innermost() && state->probe()) {
    state->stopped.store(true, std::memory_order_relaxed);
    throw_stopped();
  }
}

}  // namespace zelko::interrupt
