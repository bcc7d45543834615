#include "seeds/streams.h"

namespace seeds {

namespace {

constexpr std::uint64_t kM1 = 4294967087u;
constexpr std::uint64_t kM2 = 4294944443u;

using Matrix = std::array<std::array<std::uint64_t, 3>, 3>;

// (a * b) mod m for a, b < 2^32: the product fits in 64 bits.
constexpr std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  return (a * b) % m;
}

constexpr Matrix mul(const Matrix& a, const Matrix& b, std::uint64_t m) {
  Matrix c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::uint64_t sum = 0;
      for (int k = 0; k < 3; ++k) sum = (sum + mul_mod(a[i][k], b[k][j], m)) % m;
      c[i][j] = sum;
    }
  }
  return c;
}

// a^(2^e) mod m, by squaring e times.
constexpr Matrix power_of_two(Matrix a, int e, std::uint64_t m) {
  for (int i = 0; i < e; ++i) a = mul(a, a, m);
  return a;
}

// One step of each recurrence on (x[n-3], x[n-2], x[n-1]):
//   x[n] = 1403580 x[n-2] - 810728 x[n-3]   (mod m1)
//   x[n] = 527612 x[n-1] - 1370589 x[n-3]   (mod m2)
constexpr Matrix kStep1{{{0, 1, 0}, {0, 0, 1}, {kM1 - 810728u, 1403580u, 0}}};
constexpr Matrix kStep2{{{0, 1, 0}, {0, 0, 1}, {kM2 - 1370589u, 0, 527612u}}};

constexpr Matrix kStream1 = power_of_two(kStep1, 127, kM1);
constexpr Matrix kStream2 = power_of_two(kStep2, 127, kM2);
constexpr Matrix kSub1 = power_of_two(kStep1, 76, kM1);
constexpr Matrix kSub2 = power_of_two(kStep2, 76, kM2);

// The modulus is a constant of the template: its divisions compile to
// multiplications (a chunk runner steps one stream per element, where a
// division each would cost more than the element).
template <std::uint64_t M>
void apply(const Matrix& a, const std::uint32_t* in, std::uint32_t* out) {
  for (int i = 0; i < 3; ++i) {
    std::uint64_t sum = 0;  // three terms below m < 2^32: no overflow
    for (int k = 0; k < 3; ++k) sum += mul_mod(a[i][k], in[k], M);
    out[i] = static_cast<std::uint32_t>(sum % M);
  }
}

// a^k mod m.
Matrix power(Matrix a, std::uint64_t k, std::uint64_t m) {
  Matrix out{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  while (k != 0) {
    if (k & 1u) out = mul(out, a, m);
    a = mul(a, a, m);
    k >>= 1;
  }
  return out;
}

State jump(const State& s, const Matrix& a1, const Matrix& a2) {
  State out{};
  apply<kM1>(a1, s.data(), out.data());
  apply<kM2>(a2, s.data() + 3, out.data() + 3);
  return out;
}

}  // namespace

State next_stream(const State& s) { return jump(s, kStream1, kStream2); }

State next_substream(const State& s) { return jump(s, kSub1, kSub2); }

State streams_ahead(const State& s, std::uint64_t k) {
  if (k == 0) return s;
  if (k == 1) return next_stream(s);
  return jump(s, power(kStream1, k, kM1), power(kStream2, k, kM2));
}

}  // namespace seeds
