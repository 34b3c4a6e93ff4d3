// The kinematic model of a robot hand: DOF joints in model order, limits, forward
// kinematics and link-position Jacobians.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "result.hpp"
#include "urdf.hpp"

namespace vorn {

/// (lower, upper) range of one joint.
using JointLimit = std::pair<double, double>;

/// The kinematic model. The public fields are those the other modules read; everything
/// else is an index-based traversal precomputed at construction so that the kinematics
/// do no string lookups and no heap allocation.
class RobotWrapper {
 public:
  /// Builds the model and takes ownership of the description.
  /// Errors: "No root link found"; a description whose joint graph has a cycle reachable
  /// from the root link is refused with a message naming a link on the cycle.
  static Result<RobotWrapper> create(UrdfRobot urdf);

  UrdfRobot urdf;
  std::vector<JointSpec> dof_joints;             // model order
  std::vector<JointLimit> joint_limits;          // one per dof joint
  std::vector<Eigen::Matrix4d> link_poses;       // one per urdf.links entry; X_root_link
  std::string root_link_name;
  std::unordered_map<std::string, std::size_t> dof_index;
  std::unordered_map<std::string, std::size_t> link_index;
  std::unordered_map<std::string, std::string> joint_by_child;
  std::unordered_map<std::string, std::vector<std::size_t>> children_by_parent;

  /// Number of DOF joints: the length of every full joint vector.
  std::size_t robot_dof() const { return dof_joints.size(); }

  /// Copies of the DOF joint names in model order.
  std::vector<std::string> dof_joint_names() const;

  /// Writes the pose of every link reachable from the root into link_poses. A qpos shorter
  /// than robot_dof gives the missing joints 0; extra values are ignored. Allocates nothing.
  void compute_forward_kinematics(std::span<const double> qpos);

  /// Translation of the cached pose of link `link` (its position in urdf.links).
  /// Throws InternalError for an index outside the model.
  Eigen::Vector3d link_position_cached(std::size_t link) const;

  /// link_position_cached for each index, in order.
  std::vector<Eigen::Vector3d> link_positions_cached(std::span<const std::size_t> links) const;

  /// Position Jacobian of link `link` from the cached poses: 3 x robot_dof, column l for
  /// the DOF joint at DOF index l. Throws InternalError for an index outside the model.
  Eigen::Matrix3Xd compute_single_link_position_jacobian_cached(std::size_t link) const;

  /// The same into a caller-owned 3 x robot_dof matrix (the hot path: no allocation).
  void compute_single_link_position_jacobian_cached(std::size_t link, Eigen::Matrix3Xd& J_link) const;

 private:
  RobotWrapper() = default;
  // The precomputed traversal (private, owned by robot_wrapper.cpp and
  // robot_kinematics.cpp) goes here.
  friend struct RobotWrapperBuilder;
};

}  // namespace vorn
