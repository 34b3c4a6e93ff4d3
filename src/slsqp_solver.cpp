// NLopt LD_SLSQP behind a C trampoline that keeps exceptions on the C++ side.
#include "slsqp_solver.hpp"

#include <exception>
#include <utility>

#include <nlopt.h>

#include "internal_error.hpp"

namespace vorn {

namespace {

// What the trampoline needs for one minimize call; lives on minimize's stack, so the
// bound data pointer is never stale.
struct Call {
  SlsqpSolver::Function f;
  void* context;
  nlopt_opt opt;
  std::size_t evaluations;
  std::exception_ptr error;
};

double trampoline(unsigned n, const double* x, double* grad, void* data) {
  auto* call = static_cast<Call*>(data);
  ++call->evaluations;
  // No exception may unwind through NLopt's C frames: keep it and stop the solve.
  try {
    const std::span<double> gs = grad != nullptr ? std::span<double>(grad, n) : std::span<double>();
    return call->f(call->context, std::span<const double>(x, n), gs);
  } catch (...) {
    call->error = std::current_exception();
    nlopt_force_stop(call->opt);
    return 0.0;
  }
}

}  // namespace

SlsqpSolver::SlsqpSolver(std::size_t dimension, SlsqpSettings settings)
    : dimension_(dimension), settings_(settings) {}

SlsqpSolver::~SlsqpSolver() {
  if (opt_ != nullptr) nlopt_destroy(opt_);
}

SlsqpSolver::SlsqpSolver(SlsqpSolver&& other) noexcept
    : opt_(std::exchange(other.opt_, nullptr)),
      dimension_(other.dimension_),
      settings_(other.settings_),
      evaluations_(other.evaluations_) {}

SlsqpSolver& SlsqpSolver::operator=(SlsqpSolver&& other) noexcept {
  if (this != &other) {
    if (opt_ != nullptr) nlopt_destroy(opt_);
    opt_ = std::exchange(other.opt_, nullptr);
    dimension_ = other.dimension_;
    settings_ = other.settings_;
    evaluations_ = other.evaluations_;
  }
  return *this;
}

void SlsqpSolver::create() {
  opt_ = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(dimension_));
  VORN_CHECK(opt_ != nullptr, "Failed to create the SLSQP minimiser for ", dimension_, " variables");
  // Stated explicitly, though most are NLopt's defaults: only maxeval and ftol_abs stop.
  const bool ok = nlopt_set_maxeval(opt_, settings_.max_evaluations) == NLOPT_SUCCESS &&
                  nlopt_set_ftol_abs(opt_, settings_.ftol_abs) == NLOPT_SUCCESS &&
                  nlopt_set_ftol_rel(opt_, 0.0) == NLOPT_SUCCESS &&
                  nlopt_set_xtol_rel(opt_, 0.0) == NLOPT_SUCCESS;
  VORN_CHECK(ok, "Failed to configure the SLSQP minimiser");
}

int SlsqpSolver::minimize(Function f, void* context, std::span<const double> lower,
                          std::span<const double> upper, std::span<double> x) {
  VORN_CHECK(lower.size() == dimension_ && upper.size() == dimension_ && x.size() == dimension_,
             "SLSQP of dimension ", dimension_, " given bounds of ", lower.size(), " and ",
             upper.size(), " values and a start point of ", x.size());
  evaluations_ = 0;
  if (opt_ == nullptr) create();
  // Bounds are set per call: set_joint_limit may have changed them since the last solve.
  nlopt_set_lower_bounds(opt_, lower.data());
  nlopt_set_upper_bounds(opt_, upper.data());
  Call call{f, context, opt_, 0, nullptr};
  nlopt_set_min_objective(opt_, &trampoline, &call);
  double f_min = 0.0;
  const nlopt_result status = nlopt_optimize(opt_, x.data(), &f_min);
  // Unbind, so that no later use of opt_ can reach this stack frame.
  nlopt_set_min_objective(opt_, &trampoline, nullptr);
  evaluations_ = call.evaluations;
  if (call.error) std::rethrow_exception(call.error);
  return static_cast<int>(status);
}

}  // namespace vorn
