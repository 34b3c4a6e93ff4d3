// The retargeter of one motion sequence: warm start from the last solution, full joint
// vector assembly and the optional output filter.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "filter.hpp"
#include "optimizer.hpp"

namespace vorn {

/// Carries the previous solution from frame to frame. Not thread-safe by itself.
class SeqRetargeting {
 public:
  /// Takes ownership; last_qpos starts at the midpoints of `joint_limits` (one per
  /// optimised joint).
  SeqRetargeting(std::unique_ptr<Optimizer> optimizer, bool has_joint_limits,
                 std::optional<LPFilter> filter, std::vector<JointLimit> joint_limits);

  /// One frame: clamp the warm start into the limits, solve, store the unfiltered answer,
  /// assemble the full joint vector (fixed, optimised, mimic) and filter it.
  /// Returns robot_dof values. Throws InternalError when the optimizer does (state unchanged).
  std::vector<double> retarget(std::span<const double> ref_value, std::span<const double> fixed_qpos);

  /// Puts last_qpos back to the midpoints of the limits; the filter is untouched.
  void reset();

  /// The full joint vector of the last unfiltered solution; fixed joints from `fixed_qpos`
  /// (0 when absent), mimic joints from their sources.
  std::vector<double> get_qpos(std::optional<std::span<const double>> fixed_qpos) const;

  /// Copies the optimised joints' values out of a full joint vector into the warm start.
  void set_qpos(std::span<const double> robot_qpos);

  std::unique_ptr<Optimizer> optimizer;
  std::vector<JointLimit> joint_limits;  // unwidened, one per optimised joint
  std::vector<double> last_qpos;         // unfiltered, one per optimised joint
  std::optional<LPFilter> filter;
  bool has_joint_limits;

 private:
  /// *optimizer; InternalError when the (public) pointer was emptied.
  Optimizer& checked_optimizer() const;
};

}  // namespace vorn
