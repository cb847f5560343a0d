#include "numerics/interrupt.hpp"

namespace zelko::interrupt {
namespace {

thread_local CallState* current_state = nullptr;

}  // namespace

CallState* current() noexcept { return current_state; }

Scope::Scope(Probe probe) noexcept : previous_(current_state) {
  state_.probe = probe;
  state_.owner = std::this_thread::get_id();
  current_state = &state_;
}

Scope::~Scope() { current_state = previous_; }

WorkFor::WorkFor(CallState* state) noexcept : previous_(current_state) { current_state = state; }

WorkFor::~WorkFor() { current_state = previous_; }

void throw_stopped() { throw Stopped{}; }

}  // namespace zelko::interrupt
