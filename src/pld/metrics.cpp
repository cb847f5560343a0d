#include "pld/metrics.hpp"
#include "numerics/floats.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "numerics/check_points.hpp"
#include "numerics/logspace.hpp"

namespace zelko {
namespace {

// One side of a trade-off computation: masses on a grid with their -inf mass
// and offset.
struct TradeOffSide {
  std::span<const double> masses;
  double neg_infinity_mass;
  std::int64_t offset;
};

// The interpolated beta at alpha of the test between a and b (both
// non-empty), for alpha strictly inside (0, 1) or NaN. infinity_mass_a bounds
// the result from above.
double trade_off_core(const TradeOffSide& a, const TradeOffSide& b, double infinity_mass_a,
                      double alpha) {
  const std::size_t n_a = a.masses.size();
  const std::size_t n_b = b.masses.size();

  // Reversed cumulative masses of b: reversed[j] = C_b[n_b - 1 - j],
  // reversed[n_b] = 0, with C_b the running sums from entry 0.
  std::vector<double> reversed = interrupt::sized_vector<double>(n_b + 1);
  double running = b.neg_infinity_mass;
  running =
      interrupt::fold_in_blocks(0, n_b, running, [&](std::size_t begin, std::size_t end, double r) {
        for (std::size_t i = begin; i < end; ++i) {
          r += b.masses[i];
          reversed[n_b - 1 - i] = r;
        }
        return r;
      });
  reversed[n_b] = 0.0;
  if (reversed[0] <= alpha) return 0.0;

  std::size_t j = 1;
  interrupt::Meter meter(16);
  while (j <= n_b && reversed[j] > alpha) {
    ++j;
    meter.add();
  }
  if (j > n_b) return 1.0 - infinity_mass_a;

  // Formed in 128 bits: offsets near the saturated index would overflow.
  const __int128 k =
      static_cast<__int128>(j) - (static_cast<__int128>(a.offset) + static_cast<__int128>(n_b) +
                                  static_cast<__int128>(b.offset));
  if (k < 0) return 0.0;
  if (k >= static_cast<__int128>(n_a)) return 1.0 - infinity_mass_a;
  const auto kk = static_cast<std::size_t>(k);

  double cumulative_a = a.neg_infinity_mass;
  cumulative_a = interrupt::fold_in_blocks(0, kk + 1, cumulative_a,
                                           [&](std::size_t begin, std::size_t end, double c) {
                                             for (std::size_t i = begin; i < end; ++i)
                                               c += a.masses[i];
                                             return c;
                                           });

  const double q = b.masses[n_b - j];
  if (q <= 1e-300) return cumulative_a;
  const double value = cumulative_a - (alpha - reversed[j]) / q * a.masses[kk];
  double upper = 1.0 - infinity_mass_a;
  if (!(upper > 0.0)) upper = 0.0;
  if (value < 0.0) return 0.0;
  if (value > upper) return upper;
  return value;
}

double symmetric_beta(const DensePmf& pmf, double alpha) {
  if (pmf.probabilities.empty()) return alpha >= pmf.infinity_mass ? 0.0 : 1.0;
  const TradeOffSide side{pmf.probabilities, pmf.neg_infinity_mass, pmf.offset};
  return trade_off_core(side, side, pmf.infinity_mass, alpha);
}

double asymmetric_beta(const DensePmf& remove, const DensePmf& add, double alpha) {
  if (remove.probabilities.empty() || add.probabilities.empty()) {
    return alpha >= remove.infinity_mass ? 0.0 : 1.0;
  }
  const std::vector<double> q_remove = normalized_finite_masses(remove);
  const std::vector<double> q_add = normalized_finite_masses(add);

  // Mass of the add direction at negative loss, added from the highest such
  // entry down.
  double t2 = add.neg_infinity_mass;
  t2 = interrupt::fold_in_blocks_down(0, q_add.size(), t2,
                                      [&](std::size_t begin, std::size_t end, double t) {
                                        for (std::size_t i = end; i-- > begin;) {
                                          if (loss_index(add, i) < 0) t += q_add[i];
                                        }
                                        return t;
                                      });
  // Mass of the remove direction at loss <= 0, added from entry 0 up.
  double t1 = remove.neg_infinity_mass;
  t1 = interrupt::fold_in_blocks(0, q_remove.size(), t1,
                                 [&](std::size_t begin, std::size_t end, double t) {
                                   for (std::size_t i = begin; i < end; ++i) {
                                     if (loss_index(remove, i) <= 0) t += q_remove[i];
                                   }
                                   return t;
                                 });

  if (t2 > t1 || std::isnan(t1) || std::isnan(t2)) {
    return nan_ignoring_max(trade_off_beta(remove, add, alpha), trade_off_beta(add, remove, alpha));
  }
  if (alpha < t2) return trade_off_beta(remove, add, alpha);
  if (alpha <= t1) return t1 + t2 - alpha;
  return trade_off_beta(add, remove, alpha);
}

// Above this top loss e^-loss loses digits (it underflows past 708), so B
// could vanish and epsilon fall back to a bare loss.
constexpr double kPlainLossLimit = 300.0;

// The same scan with B held as ln B: the positive and the negative
// (round-off) weighted masses are summed apart in log space, so any loss,
// however large, keeps B exact.
double epsilon_at_large_losses(const DensePmf& pmf, double delta) {
  double a = pmf.infinity_mass;
  double log_positive = kNegInf;
  double log_negative = kNegInf;
  // ln B while B > 0 (log_positive > log_negative).
  auto log_b = [&] { return log_positive + std::log(-std::expm1(log_negative - log_positive)); };
  interrupt::Meter meter(16);
  for (std::size_t i = pmf.probabilities.size(); i-- > 0;) {
    meter.add();
    const double loss = loss_at(pmf, i);
    if (a > delta && log_positive > log_negative && std::log(a - delta) - log_b() >= loss) break;
    const double p = pmf.probabilities[i];
    a += p;
    if (p > 0.0) log_positive = log_add(log_positive, std::log(p) - loss);
    if (p < 0.0) log_negative = log_add(log_negative, std::log(-p) - loss);
    if (a >= delta && log_positive == log_negative) return nan_ignoring_max(loss, 0.0);  // B = 0
  }
  const double excess = a - delta;
  if (log_positive > log_negative) {
    // A <= delta + B exactly when ln(excess) - ln B <= 0.
    if (excess <= 0.0) return 0.0;
    const double eps = std::log(excess) - log_b();
    return eps > 0.0 || std::isnan(eps) ? eps : 0.0;
  }
  // B <= 0 (NaN included): only round-off gives this; the plain form decides.
  const double b = std::exp(log_positive) - std::exp(log_negative);
  if (a <= delta + b) return 0.0;
  return std::log(excess / b);
}

}  // namespace

double pmf_epsilon_at(const DensePmf& pmf, double delta) {
  if (pmf.infinity_mass > delta) return kInf;
  // delta(eps) = A(eps) - e^eps B(eps), with A the mass and B the
  // e^-loss-weighted mass above eps. Entries are added from the top while
  // the candidate eps = ln((A - delta) / B) is still below the next loss.
  const std::size_t n = pmf.probabilities.size();
  if (n > 0 && loss_at(pmf, n - 1) > kPlainLossLimit) return epsilon_at_large_losses(pmf, delta);
  double a = pmf.infinity_mass;
  double b = 0.0;
  interrupt::Meter meter(16);
  for (std::size_t i = n; i-- > 0;) {
    meter.add();
    const double loss = loss_at(pmf, i);
    if (a > delta && b > 0.0 && std::log((a - delta) / b) >= loss) break;
    const double p = pmf.probabilities[i];
    a += p;
    b += p * std::exp(-loss);
    if (a >= delta && b == 0.0) return nan_ignoring_max(loss, 0.0);
  }
  if (a <= delta + b) return 0.0;
  return std::log((a - delta) / b);
}

double pmf_delta_at(const DensePmf& pmf, double epsilon) {
  double sum = 0.0;
  sum = interrupt::fold_in_blocks(0, pmf.probabilities.size(), sum,
                                  [&](std::size_t begin, std::size_t end, double s) {
                                    for (std::size_t i = begin; i < end; ++i) {
                                      const double loss = loss_at(pmf, i);
                                      if (loss > epsilon)
                                        s += pmf.probabilities[i] * std::expm1(epsilon - loss);
                                    }
                                    return s;
                                  });
  return pmf.infinity_mass - sum;
}

std::vector<double> normalized_finite_masses(const DensePmf& pmf) {
  std::vector<double> q = interrupt::sized_vector<double>(pmf.probabilities.size());
  double sum = 0.0;
  sum = interrupt::fold_in_blocks(0, q.size(), sum,
                                  [&](std::size_t begin, std::size_t end, double s) {
                                    for (std::size_t i = begin; i < end; ++i) {
                                      const double p = pmf.probabilities[i];
                                      q[i] = p > 0.0 ? p : 0.0;
                                      s += q[i];
                                    }
                                    return s;
                                  });
  double target = 1.0 - pmf.infinity_mass - pmf.neg_infinity_mass;
  if (!(target > 0.0)) target = 0.0;
  if (target == 0.0) {
    interrupt::in_blocks(0, q.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) q[i] = 0.0;
    });
  } else if (sum > 0.0) {
    const double scale = target / sum;
    interrupt::in_blocks(0, q.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) q[i] *= scale;
    });
  }
  return q;
}

double trade_off_beta(const DensePmf& a, const DensePmf& b, double alpha) {
  if (alpha <= 0.0) return 1.0 - a.infinity_mass;
  if (alpha >= 1.0) return 0.0;
  if (a.probabilities.empty() || b.probabilities.empty()) {
    return alpha >= a.infinity_mass ? 0.0 : 1.0;
  }
  const std::vector<double> q_a = normalized_finite_masses(a);
  const std::vector<double> q_b = normalized_finite_masses(b);
  return trade_off_core({q_a, a.neg_infinity_mass, a.offset}, {q_b, b.neg_infinity_mass, b.offset},
                        a.infinity_mass, alpha);
}

double epsilon_at(const Pld& pld, double delta) {
  if (pld.is_monte_carlo() && infinity_mass(pld) >= delta) return kInf;
  const double remove = pmf_epsilon_at(pld.remove, delta);
  if (!pld.add) return remove;
  return nan_ignoring_max(remove, pmf_epsilon_at(*pld.add, delta));
}

double delta_at(const Pld& pld, double epsilon) {
  // No loss exceeds a NaN, so the sums below would answer with the bare
  // infinity mass: a tiny delta that reads as a strong guarantee for a
  // question that has no answer.
  if (std::isnan(epsilon)) return kNaN;
  double delta = pmf_delta_at(pld.remove, epsilon);
  if (pld.add) delta = nan_ignoring_max(delta, pmf_delta_at(*pld.add, epsilon));
  return clamp_unit(delta);
}

double advantage(const Pld& pld) { return delta_at(pld, 0.0); }

double infinity_mass(const Pld& pld) {
  if (!pld.add) return pld.remove.infinity_mass;
  return nan_ignoring_max(pld.remove.infinity_mass, pld.add->infinity_mass);
}

double raw_beta_at(const Pld& pld, double alpha) {
  if (alpha <= 0.0) return 1.0 - pld.remove.infinity_mass;
  if (alpha >= 1.0) return 0.0;
  if (!pld.add) return symmetric_beta(pld.remove, alpha);
  return asymmetric_beta(pld.remove, *pld.add, alpha);
}

double beta_at(const Pld& pld, double alpha) {
  if (pld.is_monte_carlo()) return 0.0;
  return clamp_unit(raw_beta_at(pld, alpha));
}

double risk_at(const Pld& pld, double prior) {
  if (pld.is_monte_carlo()) return 0.0;
  if (prior <= 0.0 || prior >= 1.0) return 0.0;
  auto f = [&](double alpha) { return prior * alpha + (1.0 - prior) * raw_beta_at(pld, alpha); };

  constexpr double kRatio = 0.6180339887498949;
  double a = 0.0;
  double b = 1.0;
  double x1 = 0.3819660112501051;
  double x2 = 0.6180339887498949;
  double f1 = f(x1);
  double f2 = f(x2);
  double h;
  do {
    if (f1 < f2) {
      h = x2 - a;
      const double x = x2 - kRatio * h;
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = x;
      f1 = f(x);
    } else {
      // Also taken when either value is NaN.
      h = b - x1;
      const double x = x1 + kRatio * h;
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = x;
      f2 = f(x);
    }
  } while (std::fabs(h) > 1e-10);
  const double value = f((a + b) / 2.0);

  // prior lies in (0, 1) here, so the bound is positive, or prior is NaN and
  // so are the bound and the value, which pass unchanged.
  const double bound = prior < 1.0 - prior ? prior : 1.0 - prior;
  if (value < 0.0) return 0.0;
  if (value > bound) return bound;
  return value;
}

}  // namespace zelko
