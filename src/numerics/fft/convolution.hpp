// Convolutions of plain mass vectors by real FFT: of two vectors, and of one
// vector with itself a number of times, by raising its spectrum to a power.
// They know nothing of PMFs or grids; the compositions of pld build on them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelko {

// Linear convolution of two mass vectors (a.size() + b.size() - 1 entries, or
// none when either is empty), by real FFT; a single product when both hold one
// entry. Round-off may leave tiny negative entries; nothing clips them.
std::vector<double> fft_linear_convolution(std::span<const double> a, std::span<const double> b);

// Entries lo .. lo + width - 1 of the count-fold convolution of p (count >= 1),
// from one transform of `length`, a power of two no shorter than p. A length
// below the exact result length folds the positions outside the window
// cyclically onto it.
std::vector<double> powered_window(std::span<const double> p, std::uint32_t count,
                                   std::uint64_t length, std::uint64_t lo, std::uint64_t width);

}  // namespace zelko
