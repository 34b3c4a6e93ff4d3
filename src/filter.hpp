// A first-order low-pass filter over vectors.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace vorn {

/// y <- (x - y) * alpha + y per entry; the first input primes the state. No reset.
struct LPFilter {
  double alpha = 0.1;
  std::optional<std::vector<double>> y;  // last output; absent until the first next()
  bool is_init = false;

  /// Filters one input and returns a copy of the new state. The state's length is fixed by
  /// the first input; a later input shorter than it throws InternalError, extra values are
  /// ignored.
  std::vector<double> next(std::span<const double> x);
};

}  // namespace vorn
