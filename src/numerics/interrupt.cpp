/*
 * Keeps two thread-local pointers: the call whose stop this thread's check points read, and the
 * innermost call it opened. Scope sets both, WorkFor only the first, so pool threads never run a
 * probe.
 */
#include "numerics/interrupt.hpp"

namespace zelko::interrupt {
namespace {

thread_local CallState* current_state = nullptr;
thread_local CallState* innermost_scope = nullptr;

}  // namespace

CallState* current() noexcept { return current_state; }

CallState* innermost() noexcept { return innermost_scope; }

Scope::Scope(Probe probe) noexcept : previous_(current_state), enclosing_(innermost_scope) {
  state_.probe = probe;
  current_state = &state_;
  innermost_scope = &state_;
}

// Restores the saved values rather than clearing them, so scopes must close in the reverse order
// they opened.
Scope::~Scope() {
  current_state = previous_;
  innermost_scope = enclosing_;
}

WorkFor::WorkFor(CallState* state) noexcept : previous_(current_state) { current_state = state; }

WorkFor::~WorkFor() { current_state = previous_; }

void throw_stopped() { throw Stopped{}; }

}  // namespace zelko::interrupt
