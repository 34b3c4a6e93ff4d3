// The "vector" method: robot link vectors match scaled human vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "optimizer.hpp"

namespace vorn {

/// Matches N robot vectors (origin link to task link) to N scaled human vectors under the
/// mean smooth-L1 loss of the residual lengths plus the regularisation term (the link-vector
/// objective with every weight 1).
class VectorOptimizer final : public LinkVectorOptimizer {
 public:
  /// Throws InternalError "Link {} not found" or "Joint {} not found in robot" (links first).
  VectorOptimizer(RobotWrapper robot, std::span<const std::string> target_joint_names,
                  std::span<const std::string> target_origin_link_names,
                  std::span<const std::string> target_task_link_names,
                  std::span<const std::uint64_t> target_link_human_indices, double huber_delta,
                  double normal_delta, double scaling_factor);

  /// See OptimizerBase::prepare.
  void prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
               std::span<const double> last_qpos) override;

 private:
  // Link names are resolved (plan) before the joint names (base), so a bad link is the
  // error reported when both are wrong.
  VectorOptimizer(LinkVectorPlan plan, RobotWrapper&& robot,
                  std::span<const std::string> target_joint_names, double huber_delta,
                  double normal_delta, double scaling_factor);
};

}  // namespace vorn
