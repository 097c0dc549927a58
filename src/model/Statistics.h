#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace gasbox {

// The Kolmogorov-Smirnov distance of a sample from the standard normal distribution: the
// largest gap between its empirical distribution and the normal one. Velocity components in
// units of sqrt(kT/m) are Maxwellian when it is small (sqrt(n) D < 1.36 at the 5 % level).
inline double NormalKsDistance(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double D = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double F = 0.5 * std::erfc(-x[i] / std::numbers::sqrt2);
    D = std::max({D, F - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - F});
  }
  return D;
}

}  // namespace gasbox
