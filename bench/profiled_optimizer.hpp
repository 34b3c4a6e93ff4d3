// An optimizer that solves exactly as the one it wraps while timing the solve and every
// objective call, so a benchmark can split frame time without any timing in the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal_error.hpp"
#include "optimizer.hpp"
#include "slsqp_solver.hpp"

namespace vorn::bench {

/// Nanoseconds of std::chrono::steady_clock.
inline std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// Where the time of the solves went; sums over every retarget call.
struct SolveProfile {
  std::int64_t minimize_ns = 0;           // inside SlsqpSolver::minimize, the objective included
  std::int64_t objective_ns = 0;          // inside the objective
  std::size_t evaluations = 0;            // objective calls
  std::size_t objective_allocations = 0;  // growth of the allocation count inside the objective
};

/// Wraps an OptimizerBase: retarget is its prepare, then a solve by an SLSQP instance of its
/// own with the same settings, bounds and start point, whose objective is the wrapped
/// evaluate under a timer. Every other operation is passed through.
class ProfiledOptimizer final : public Optimizer {
 public:
  /// `inner` must be an OptimizerBase (InternalError otherwise). `allocations` is a running
  /// count of heap allocations, read around every objective call; it must outlive this.
  ProfiledOptimizer(std::unique_ptr<Optimizer> inner, const std::size_t& allocations)
      : inner_(std::move(inner)),
        base_(as_base(inner_.get())),
        solver_(base_.opt_dof(), base_.solver_settings()),
        x_(base_.opt_dof(), 0.0),
        allocations_(&allocations) {}

  std::vector<double> retarget(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override {
    base_.prepare(ref_value, fixed_qpos, last_qpos);
    if (base_.opt_dof() == 0) return {};
    const std::span<const double> start = base_.start_point();
    x_.assign(start.begin(), start.end());
    const std::int64_t t0 = wall_ns();
    solver_.minimize(&timed_objective, this, base_.data.lower_bounds, base_.data.upper_bounds, x_);
    profile.minimize_ns += wall_ns() - t0;
    return x_;
  }
  std::size_t opt_dof() const override { return base_.opt_dof(); }
  std::span<const std::size_t> idx_pin2target() const override { return base_.idx_pin2target(); }
  std::span<const std::size_t> idx_pin2fixed() const override { return base_.idx_pin2fixed(); }
  void set_joint_limit(std::span<const JointLimit> limits) override { base_.set_joint_limit(limits); }
  void set_adaptor(MimicJointKinematicAdaptor adaptor) override { base_.set_adaptor(std::move(adaptor)); }
  void apply_adaptor_forward(std::span<double> qpos) const override { base_.apply_adaptor_forward(qpos); }
  std::vector<std::string> dof_joint_names() const override { return base_.dof_joint_names(); }
  std::size_t robot_dof() const override { return base_.robot_dof(); }
  std::vector<std::string> link_names() const override { return base_.link_names(); }
  Result<std::vector<Point3>> link_positions(std::span<const double> qpos,
                                             std::span<const std::string> link_names) override {
    return base_.link_positions(qpos, link_names);
  }

  /// Objective evaluations during the last solve.
  std::size_t last_evaluations() const { return solver_.evaluations(); }

  SolveProfile profile;

 private:
  static OptimizerBase& as_base(Optimizer* optimizer) {
    auto* base = dynamic_cast<OptimizerBase*>(optimizer);
    VORN_CHECK(base != nullptr, "Only an OptimizerBase can be profiled");
    return *base;
  }

  static double timed_objective(void* context, std::span<const double> x, std::span<double> grad) {
    auto* self = static_cast<ProfiledOptimizer*>(context);
    const std::size_t allocations = *self->allocations_;
    const std::int64_t t0 = wall_ns();
    const double cost = self->base_.evaluate(x, grad);
    self->profile.objective_ns += wall_ns() - t0;
    ++self->profile.evaluations;
    self->profile.objective_allocations += *self->allocations_ - allocations;
    return cost;
  }

  std::unique_ptr<Optimizer> inner_;
  OptimizerBase& base_;
  SlsqpSolver solver_;
  std::vector<double> x_;  // start point, then the solver's point
  const std::size_t* allocations_;
};

}  // namespace vorn::bench
