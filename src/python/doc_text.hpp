// Docstrings joined at compile time from pieces, so that a passage two
// functions document word for word is written once.
#pragma once

#include <algorithm>
#include <cstddef>

namespace zelko::py {

// N - 1 characters and the terminating zero.
template <std::size_t N>
struct DocText {
  char text[N] = {};

  consteval DocText() = default;
  consteval DocText(const char (&s)[N]) { std::copy_n(s, N, text); }  // implicit: from a literal
  constexpr const char* c_str() const { return text; }
};

template <std::size_t A, std::size_t B>
consteval DocText<A + B - 1> operator+(const DocText<A>& a, const DocText<B>& b) {
  DocText<A + B - 1> joined;
  std::copy_n(a.text, A - 1, joined.text);
  std::copy_n(b.text, B, joined.text + A - 1);
  return joined;
}

template <std::size_t A, std::size_t B>
consteval DocText<A + B - 1> operator+(const char (&a)[A], const DocText<B>& b) {
  return DocText<A>(a) + b;
}

template <std::size_t A, std::size_t B>
consteval DocText<A + B - 1> operator+(const DocText<A>& a, const char (&b)[B]) {
  return a + DocText<B>(b);
}

}  // namespace zelko::py
