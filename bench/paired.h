#pragma once
// Two sides of a comparison timed in pairs: one run of each per pair, which side goes first
// alternating, so that the machine's drift and load hit both sides alike. The figures are the
// medians of each side and of the per-pair ratios, with the spread of those ratios (the middle
// half and the whole range), so that a report says how far one run's ratio may be trusted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace quelvo::bench {

template <typename F>
double time_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The value at fraction q (0 to 1) of the sorted values, interpolated between neighbours.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

struct Pairs {
  std::vector<double> a_ms, b_ms, ratios;  // ratio: a / b of one pair
};

// `warm_up` pairs first, not kept; then `pairs` pairs.
template <typename A, typename B>
Pairs time_pairs(int warm_up, int pairs, A&& a, B&& b) {
  Pairs out;
  for (int i = 0; i < warm_up + pairs; ++i) {
    double ta = 0, tb = 0;
    if (i % 2 == 0) {
      ta = time_ms(a);
      tb = time_ms(b);
    } else {
      tb = time_ms(b);
      ta = time_ms(a);
    }
    if (i < warm_up) continue;
    out.a_ms.push_back(ta);
    out.b_ms.push_back(tb);
    out.ratios.push_back(tb > 0 ? ta / tb : 0);
  }
  return out;
}

// The counters that the bench scripts print: a_ms, b_ms, ratio (medians), ratio_q1 and ratio_q3
// (the middle half), ratio_min and ratio_max, pairs.
inline void report(benchmark::State& state, const Pairs& p) {
  state.counters["a_ms"] = quantile(p.a_ms, 0.5);
  state.counters["b_ms"] = quantile(p.b_ms, 0.5);
  state.counters["ratio"] = quantile(p.ratios, 0.5);
  state.counters["ratio_q1"] = quantile(p.ratios, 0.25);
  state.counters["ratio_q3"] = quantile(p.ratios, 0.75);
  state.counters["ratio_min"] = quantile(p.ratios, 0);
  state.counters["ratio_max"] = quantile(p.ratios, 1);
  state.counters["pairs"] = static_cast<double>(p.ratios.size());
}

}  // namespace quelvo::bench
