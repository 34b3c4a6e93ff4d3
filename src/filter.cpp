// The first-order low-pass filter over vectors.
#include "filter.hpp"

#include "internal_error.hpp"

namespace vorn {

// The first call stores its input unchanged and returns it; later calls move each stored entry
// toward the input by alpha times their difference, so with alpha 0.1 a state of 0 and an input of
// 10 give 1.
std::vector<double> LPFilter::next(std::span<const double> x) {
  if (!is_init || !y) {
    y.emplace(x.begin(), x.end());
    is_init = true;
    return *y;
  }
  std::vector<double>& state = *y;
  VORN_CHECK(x.size() >= state.size(), "Filter input has ", x.size(), " values, its state ",
             state.size());
  for (std::size_t i = 0; i < state.size(); ++i) {
    state[i] = (x[i] - state[i]) * alpha + state[i];
  }
  return state;
}

}  // namespace vorn
