// The mimic-joint adaptor: mimic joints follow their sources; Jacobians fold onto the
// optimised joints.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace vorn {

/// Index lists relating full joint vectors (DOF indices), optimised joints and mimic
/// relations. Read-only after construction.
class MimicJointKinematicAdaptor {
 public:
  /// Takes the four index lists as they are and copies the two float sequences; tests nothing.
  static MimicJointKinematicAdaptor from_indices(std::vector<std::size_t> idx_pin2target,
                                                 std::vector<std::size_t> idx_pin2source,
                                                 std::vector<std::size_t> idx_pin2mimic,
                                                 std::vector<std::size_t> idx_target2source,
                                                 std::span<const double> multipliers,
                                                 std::span<const double> offsets);

  /// Writes every mimic joint of the full joint vector from its source, in list order
  /// (multiply, then add). Throws InternalError for an index outside a list or `qpos`.
  void forward_qpos(std::span<double> qpos) const;

  /// Folds an r x N Jacobian onto the t optimised joints: column i is J's column
  /// idx_pin2target[i] (zero when that joint is itself a mimic joint), plus each mimic
  /// joint's column times its multiplier added onto its source's column, in list order.
  /// Throws InternalError for an index outside J or a list.
  Eigen::MatrixXd backward_jacobian(const Eigen::MatrixXd& J) const;

  /// The same for a 3 x N position Jacobian into a caller-owned 3 x t matrix (no allocation).
  void backward_jacobian(const Eigen::Matrix3Xd& J, Eigen::Matrix3Xd& out) const;

  /// A copy owning copies of all lists.
  MimicJointKinematicAdaptor clone() const;

  const std::vector<std::size_t>& idx_pin2source() const { return idx_pin2source_; }
  const std::vector<std::size_t>& idx_pin2mimic() const { return idx_pin2mimic_; }
  const std::vector<std::size_t>& idx_target2source() const { return idx_target2source_; }
  const std::vector<std::size_t>& idx_pin2target() const { return idx_pin2target_; }
  const std::vector<double>& multipliers() const { return multipliers_; }
  const std::vector<double>& offsets() const { return offsets_; }

 private:
  MimicJointKinematicAdaptor() = default;

  std::vector<std::size_t> idx_pin2source_;
  std::vector<std::size_t> idx_pin2mimic_;
  std::vector<std::size_t> idx_target2source_;
  std::vector<std::size_t> idx_pin2target_;
  std::vector<double> multipliers_;
  std::vector<double> offsets_;
  // Per optimised joint: true when its DOF index is also a mimic joint's (it then gets no
  // own column, since forward_qpos overwrites its value).
  std::vector<bool> target_is_mimic_;
};

}  // namespace vorn
