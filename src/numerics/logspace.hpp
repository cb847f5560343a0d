// Logarithms of sums and differences of exponentials, without overflow.
#pragma once

#include <expected>
#include <span>

namespace zelko {

// ln sum exp(x[i]).
double log_sum_exp(std::span<const double> x);

// The same, with a check point every few thousand elements: for sums over
// long vectors in calls that may be stopped.
double log_sum_exp_checked(std::span<const double> x);

// ln(e^x + e^y).
double log_add(double x, double y);

inline constexpr const char* log_sub_failure_text =
    "log_sub requires log_x >= log_y (cannot take log of negative number)";

// ln(e^x - e^y), or the fixed failure text when x < y.
std::expected<double, const char*> log_sub(double x, double y);

// ln(a e^b + c); callers guarantee the argument is positive, and a broken
// guarantee is a fault.
double log_a_exp_b_plus_c(double a, double b, double c);

}  // namespace zelko
