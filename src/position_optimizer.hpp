// The "position" method: robot links move onto target points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "optimizer.hpp"

namespace vorn {

/// Moves N robot links onto N target points under the mean smooth-L1 loss of the 3N
/// coordinate differences plus the regularisation term.
class PositionOptimizer final : public OptimizerBase {
 public:
  /// Throws InternalError "Link {} not found" or "Joint {} not found in robot" (links first).
  PositionOptimizer(RobotWrapper robot, std::span<const std::string> target_joint_names,
                    std::span<const std::string> target_link_names,
                    std::span<const std::uint64_t> target_link_human_indices, double huber_delta,
                    double normal_delta);

  std::vector<std::size_t> target_link_indices;  // model link index per target point
  double huber_delta;
  double normal_delta;

  /// See OptimizerBase::prepare and OptimizerBase::evaluate.
  void prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
               std::span<const double> last_qpos) override;
  double evaluate(std::span<const double> x, std::span<double> grad) override;

 private:
  // Link names are resolved before the joint names (base), so a bad link is the error
  // reported when both are wrong.
  PositionOptimizer(std::vector<std::size_t> target_link_indices, RobotWrapper&& robot,
                    std::span<const std::string> target_joint_names, double huber_delta,
                    double normal_delta);
  // Per-frame buffer, sized at construction.
  std::vector<Eigen::Vector3d> targets_;  // N target points, root frame
};

}  // namespace vorn
