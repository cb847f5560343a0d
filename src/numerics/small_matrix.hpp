// Products of small dense matrices held by value, in one fixed order of
// operations: every entry is a sum started at zero to which the products are
// added one by one in ascending inner index, each product and each sum
// rounded on its own. Callers whose results are fixed to the bit rely on it.
#pragma once

#include <array>
#include <cstddef>

namespace zelko {

template <typename T, std::size_t N>
using SquareMatrix = std::array<std::array<T, N>, N>;  // [row][column]

template <typename T, std::size_t N>
SquareMatrix<T, N> matrix_product(const SquareMatrix<T, N>& x, const SquareMatrix<T, N>& y) {
  SquareMatrix<T, N> z{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      T sum = T(0);
      for (std::size_t l = 0; l < N; ++l) sum = sum + x[i][l] * y[l][j];
      z[i][j] = sum;
    }
  }
  return z;
}

template <typename T, std::size_t N>
std::array<T, N> matrix_vector_product(const SquareMatrix<T, N>& x, const std::array<T, N>& v) {
  std::array<T, N> w{};
  for (std::size_t i = 0; i < N; ++i) {
    T sum = T(0);
    for (std::size_t l = 0; l < N; ++l) sum = sum + x[i][l] * v[l];
    w[i] = sum;
  }
  return w;
}

}  // namespace zelko
