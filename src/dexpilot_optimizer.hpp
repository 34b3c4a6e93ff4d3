// The "dexpilot" method: fingertip-pair and wrist-to-tip vectors, with close thumb pairs
// projected to a short fixed length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "optimizer.hpp"

namespace vorn {

/// DexPilot over n = 2..5 fingertips (the first plays the thumb) and a wrist link.
class DexPilotOptimizer final : public OptimizerBase {
 public:
  /// Throws InternalError "DexPilot requires 2-5 fingers", "Link {} not found" or
  /// "Joint {} not found in robot", checked in that order.
  DexPilotOptimizer(RobotWrapper robot, std::span<const std::string> target_joint_names,
                    std::span<const std::string> finger_tip_link_names,
                    const std::string& wrist_link_name,
                    std::optional<std::span<const std::uint64_t>> target_link_human_indices,
                    double huber_delta, double normal_delta, double project_dist,
                    double escape_dist, double eta1, double eta2, double scaling_factor);

  std::vector<double> retarget(std::span<const double> ref_value,
                               std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override;

  std::vector<std::size_t> origin_link_indices;    // V entries, into the deduplicated list
  std::vector<std::size_t> task_link_indices;      // V entries
  std::vector<std::size_t> computed_link_indices;  // model link index per list entry
  std::vector<bool> projected;                     // P pair states, carried across frames
  std::vector<std::size_t> upper_thumb_pair;       // M entries
  std::vector<std::size_t> lower_thumb_pair;       // M entries
  std::vector<double> projected_lengths;           // P entries
  double huber_delta;
  double normal_delta;
  double scaling_factor;
  std::size_t num_fingers;
  double project_dist;
  double escape_dist;

  /// See OptimizerBase::prepare and OptimizerBase::evaluate.
  void prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
               std::span<const double> last_qpos) override;
  double evaluate(std::span<const double> x, std::span<double> grad) override;

 private:
  // The finger count is checked and the link names resolved (plan) before the joint
  // names (base), in that order.
  DexPilotOptimizer(LinkVectorPlan plan, std::size_t num_fingers, RobotWrapper&& robot,
                    std::span<const std::string> target_joint_names, double huber_delta,
                    double normal_delta, double project_dist, double escape_dist, double eta1,
                    double eta2, double scaling_factor);
  // Per-frame and per-evaluation buffers, sized at construction.
  std::vector<Eigen::Vector3d> targets_;      // V targets of this frame
  std::vector<double> weights_;               // V weights of this frame
  std::vector<double> human_distances_;       // V human vector lengths of this frame
  std::vector<Eigen::Vector3d> p_root_link_;  // position of each deduplicated link
  std::vector<Eigen::Vector3d> g_vector_;     // d cost / d v_k per vector
  Eigen::Vector3d g_link_ = Eigen::Vector3d::Zero();
  // Per deduplicated link, the vectors that touch it with their nonzero coefficients
  // (-1 origin, +1 task), in vector order: link_terms_[link_term_begin_[j] ..).
  struct LinkTerm {
    std::size_t vector;
    double coefficient;
  };
  std::vector<std::size_t> link_term_begin_;
  std::vector<LinkTerm> link_terms_;
};

}  // namespace vorn
