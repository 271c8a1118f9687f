// Order statistics of benchmark samples.
#ifndef VASKEL_BENCH_STATS_H_
#define VASKEL_BENCH_STATS_H_

#include <algorithm>
#include <cmath>
#include <vector>

// The q-quantile (0 <= q <= 1) of `samples` by the nearest-rank method; 0 for
// no samples. Takes a copy, so the caller's order is kept.
inline double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  double rank = std::ceil(q * static_cast<double>(samples.size()));
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

inline double median(const std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::vector<double> s = samples;
  std::sort(s.begin(), s.end());
  size_t n = s.size();
  return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

#endif  // VASKEL_BENCH_STATS_H_
