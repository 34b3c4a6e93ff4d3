// The bounded SLSQP minimiser (NLopt LD_SLSQP) behind a raw-pointer objective.
#pragma once

#include <cstddef>
#include <span>

struct nlopt_opt_s;

namespace vorn {

/// Stopping settings of one solve, with NLopt's meaning. Relative tolerances are off, and
/// there is no per-variable x tolerance, no time limit and no target value.
struct SlsqpSettings {
  int max_evaluations = 500;  // NLopt maxeval
  double ftol_abs = 1e-6;     // NLopt ftol_abs: absolute change of the objective
};

/// One reusable NLopt SLSQP instance of fixed dimension. Move-only; the objective and its
/// context are bound anew by every minimize call, so a moved instance never points into
/// a moved-from object.
class SlsqpSolver {
 public:
  /// The objective: returns the cost at x and, when `grad` is not empty, writes the
  /// gradient into it (same length as x). May throw.
  using Function = double (*)(void* context, std::span<const double> x, std::span<double> grad);

  SlsqpSolver(std::size_t dimension, SlsqpSettings settings);
  ~SlsqpSolver();
  SlsqpSolver(SlsqpSolver&& other) noexcept;
  SlsqpSolver& operator=(SlsqpSolver&& other) noexcept;
  SlsqpSolver(const SlsqpSolver&) = delete;
  SlsqpSolver& operator=(const SlsqpSolver&) = delete;

  /// Minimises `f` from `x` (in: start point, out: the point NLopt leaves, whatever its
  /// status) under the bounds; all three spans have `dimension` values. Returns NLopt's
  /// status code. An exception thrown by `f` stops the solve and is rethrown here.
  /// Throws InternalError for spans of the wrong length or when NLopt cannot be set up.
  int minimize(Function f, void* context, std::span<const double> lower,
               std::span<const double> upper, std::span<double> x);

  /// Objective evaluations during the last minimize call.
  std::size_t evaluations() const { return evaluations_; }

  std::size_t dimension() const { return dimension_; }
  const SlsqpSettings& settings() const { return settings_; }

 private:
  void create();

  nlopt_opt_s* opt_ = nullptr;  // created on the first minimize call
  std::size_t dimension_ = 0;
  SlsqpSettings settings_;
  std::size_t evaluations_ = 0;
};

}  // namespace vorn
