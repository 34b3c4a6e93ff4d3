// The "dexpilot" method: fingertip-pair and wrist-to-tip vectors, with close thumb pairs
// projected to a short fixed length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "optimizer.hpp"

namespace vorn {

/// DexPilot over n = 2..5 fingertips (the first plays the thumb) and a wrist link.
class DexPilotOptimizer final : public LinkVectorOptimizer {
 public:
  /// Throws InternalError "DexPilot requires 2-5 fingers", "Link {} not found" or
  /// "Joint {} not found in robot", checked in that order.
  DexPilotOptimizer(RobotWrapper robot, std::span<const std::string> target_joint_names,
                    std::span<const std::string> finger_tip_link_names,
                    const std::string& wrist_link_name,
                    std::optional<std::span<const std::uint64_t>> target_link_human_indices,
                    double huber_delta, double normal_delta, double project_dist,
                    double escape_dist, double eta1, double eta2, double scaling_factor);

  // origin_link_indices and task_link_indices hold V entries.
  std::vector<bool> projected;                     // P pair states, carried across frames
  std::vector<std::size_t> upper_thumb_pair;       // M entries
  std::vector<std::size_t> lower_thumb_pair;       // M entries
  std::vector<double> projected_lengths;           // P entries
  std::size_t num_fingers;
  double project_dist;
  double escape_dist;

  /// See OptimizerBase::prepare.
  void prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
               std::span<const double> last_qpos) override;

 private:
  // The finger count is checked and the link names resolved (plan) before the joint
  // names (base), in that order.
  DexPilotOptimizer(LinkVectorPlan plan, std::size_t num_fingers, RobotWrapper&& robot,
                    std::span<const std::string> target_joint_names, double huber_delta,
                    double normal_delta, double project_dist, double escape_dist, double eta1,
                    double eta2, double scaling_factor);
  // Per-frame buffer, sized at construction.
  std::vector<double> human_distances_;  // V human vector lengths of this frame
};

}  // namespace vorn
