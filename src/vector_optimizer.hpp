// The "vector" method: robot link vectors match scaled human vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "optimizer.hpp"

namespace vorn {

/// Matches N robot vectors (origin link to task link) to N scaled human vectors under the
/// mean smooth-L1 loss of the residual lengths plus the regularisation term.
class VectorOptimizer final : public OptimizerBase {
 public:
  /// Throws InternalError "Link {} not found" or "Joint {} not found in robot" (links first).
  VectorOptimizer(RobotWrapper robot, std::span<const std::string> target_joint_names,
                  std::span<const std::string> target_origin_link_names,
                  std::span<const std::string> target_task_link_names,
                  std::span<const std::uint64_t> target_link_human_indices, double huber_delta,
                  double normal_delta, double scaling_factor);

  std::vector<double> retarget(std::span<const double> ref_value,
                               std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override;

  std::vector<std::size_t> origin_link_indices;    // into the deduplicated link list
  std::vector<std::size_t> task_link_indices;      // into the deduplicated link list
  std::vector<std::size_t> computed_link_indices;  // model link index of each list entry
  double huber_delta;
  double normal_delta;
  double scaling_factor;

  /// See OptimizerBase::prepare and OptimizerBase::evaluate.
  void prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
               std::span<const double> last_qpos) override;
  double evaluate(std::span<const double> x, std::span<double> grad) override;

 private:
  // Link names are resolved (plan) before the joint names (base), so a bad link is the
  // error reported when both are wrong.
  VectorOptimizer(LinkVectorPlan plan, RobotWrapper&& robot,
                  std::span<const std::string> target_joint_names, double huber_delta,
                  double normal_delta, double scaling_factor);
  // Per-frame and per-evaluation buffers, sized at construction.
  std::vector<Eigen::Vector3d> targets_;      // N scaled human vectors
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
