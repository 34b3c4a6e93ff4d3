// Forward kinematics and link-position Jacobians on the precomputed traversal.
#include <cmath>

#include "internal_error.hpp"
#include "robot_wrapper.hpp"

namespace vorn {

// Rodrigues' formula from the axis as stored: a non-unit axis is used unchanged.
[[gnu::always_inline]] inline Eigen::Matrix4d RobotWrapper::joint_motion(Motion motion, const Eigen::Vector3d& a, double q) {
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  if (motion == Motion::kRotation) {
    const double s = std::sin(q);
    const double c = std::cos(q);
    const double C = 1.0 - c;
    const double ax = a.x();
    const double ay = a.y();
    const double az = a.z();
    M(0, 0) = c + C * (ax * ax);
    M(0, 1) = C * ax * ay - s * az;
    M(0, 2) = C * ax * az + s * ay;
    M(1, 0) = C * ax * ay + s * az;
    M(1, 1) = c + C * (ay * ay);
    M(1, 2) = C * ay * az - s * ax;
    M(2, 0) = C * ax * az - s * ay;
    M(2, 1) = C * ay * az + s * ax;
    M(2, 2) = c + C * (az * az);
  } else if (motion == Motion::kTranslation) {
    M(0, 3) = q * a.x();
    M(1, 3) = q * a.y();
    M(2, 3) = q * a.z();
  }
  return M;
}

// Every pose is a full 4x4 product whose entries Eigen's fixed-size lazy product sums over
// k = 0..3 in order (a test pins it); the build forbids fused multiply-adds.
void RobotWrapper::compute_forward_kinematics(std::span<const double> qpos) {
  link_poses[root_link_] = Eigen::Matrix4d::Identity();  // the build always finds the root
  for (const FkGroup& group : fk_groups_) {
    // No joint below this link writes it again: the model has no cycle.
    const Eigen::Matrix4d& X_root_parent = link_poses[group.link];
    for (std::uint32_t op = group.begin; op < group.end; ++op) {
      const std::uint32_t j = fk_ops_[op];
      const JointKin& kin = joint_kin_[j];
      Eigen::Matrix4d& X_root_frame = joint_frames_[j];
      X_root_frame.noalias() = X_root_parent.lazyProduct(kin.origin);
      if (kin.child_link == kNone) continue;
      const double q = kin.dof != kNone && kin.dof < qpos.size() ? qpos[kin.dof] : 0.0;
      const Eigen::Matrix4d M = joint_motion(kin.motion, kin.axis, q);
      link_poses[kin.child_link].noalias() = X_root_frame.lazyProduct(M);
    }
  }
}

// The joint axis turned into root coordinates; for a rotation, its cross product with the
// lever from the joint frame to the link.
[[gnu::always_inline]] inline Eigen::Vector3d RobotWrapper::jacobian_column(std::uint32_t l,
                                                                            const Eigen::Vector3d& p_root_link) const {
  const DofColumn& column = dof_columns_[l];
  const Eigen::Matrix4d& X_root_frame = joint_frames_[column.joint];
  const Eigen::Vector3d& axis = joint_kin_[column.joint].axis;
  const Eigen::Vector3d a = X_root_frame.col(0).head<3>() * axis.x() + X_root_frame.col(1).head<3>() * axis.y() +
                            X_root_frame.col(2).head<3>() * axis.z();
  if (column.motion != Motion::kRotation) return a;
  const Eigen::Vector3d d = p_root_link - X_root_frame.col(3).head<3>();
  return {a.y() * d.z() - a.z() * d.y(), a.z() * d.x() - a.x() * d.z(), a.x() * d.y() - a.y() * d.x()};
}

Eigen::Vector3d RobotWrapper::link_position_cached(std::size_t link) const {
  const Eigen::Matrix4d& X_root_link = checked_at(link_poses, link, "link poses");
  return Eigen::Vector3d(X_root_link(0, 3), X_root_link(1, 3), X_root_link(2, 3));
}

std::vector<Eigen::Vector3d> RobotWrapper::link_positions_cached(std::span<const std::size_t> links) const {
  std::vector<Eigen::Vector3d> positions;
  positions.reserve(links.size());
  for (const std::size_t link : links) positions.push_back(link_position_cached(link));
  return positions;
}

Eigen::Matrix3Xd RobotWrapper::compute_single_link_position_jacobian_cached(std::size_t link) const {
  Eigen::Matrix3Xd J_link(3, static_cast<Eigen::Index>(robot_dof()));
  compute_single_link_position_jacobian_cached(link, J_link);
  return J_link;
}

void RobotWrapper::compute_single_link_position_jacobian_cached(std::size_t link, Eigen::Matrix3Xd& J_link) const {
  check_index(link, link_poses.size(), "link poses");
  check_index(link, urdf.links.size(), "robot links");
  const auto dof = static_cast<Eigen::Index>(robot_dof());
  if (J_link.cols() != dof) J_link.resize(3, dof);
  J_link.setZero();

  const Eigen::Vector3d p_root_link = link_poses[link].col(3).head<3>();
  // Each step meets one joint name; after walk_limit_ steps every further name would be a
  // repeat, which adds no column (a repeated column is written with the same value).
  std::uint32_t node = link_walk_start_[link];
  for (std::size_t step = 0; node != kNone && step < walk_limit_; ++step) {
    const WalkNode& walk = walk_nodes_[node];
    if (walk.group == kNone) break;
    for (std::uint32_t c = group_begin_[walk.group]; c < group_begin_[walk.group + 1]; ++c) {
      const std::uint32_t l = group_columns_[c];
      J_link.col(l) = jacobian_column(l, p_root_link);
    }
    node = walk.next;
  }
}

std::vector<std::uint32_t> RobotWrapper::jacobian_path(std::size_t link) const {
  check_index(link, link_poses.size(), "link poses");
  check_index(link, urdf.links.size(), "robot links");
  // The walk of the Jacobian, keeping each column where it first occurs.
  std::vector<std::uint32_t> path;
  std::vector<bool> seen(dof_columns_.size(), false);
  std::uint32_t node = checked_at(link_walk_start_, link, "Jacobian walk starts");
  for (std::size_t step = 0; node != kNone && step < walk_limit_; ++step) {
    const WalkNode& walk = checked_at(walk_nodes_, node, "Jacobian walk");
    if (walk.group == kNone) break;
    for (std::uint32_t c = group_begin_[walk.group]; c < group_begin_[walk.group + 1]; ++c) {
      const std::uint32_t l = group_columns_[c];
      if (checked_at(seen, l, "Jacobian columns")) continue;
      seen[l] = true;
      path.push_back(l);
    }
    node = walk.next;
  }
  return path;
}

void RobotWrapper::compute_jacobian_columns(std::size_t link, std::span<const std::uint32_t> columns,
                                            Eigen::Matrix3Xd& J_link) const {
  check_index(link, link_poses.size(), "link poses");
  VORN_CHECK(static_cast<std::size_t>(J_link.cols()) == robot_dof(), "Jacobian of ", J_link.cols(), " columns for ",
             robot_dof(), " DOF joints");
  const Eigen::Vector3d p_root_link = link_poses[link].col(3).head<3>();
  for (const std::uint32_t l : columns) {
    check_index(l, dof_columns_.size(), "Jacobian columns");
    J_link.col(l) = jacobian_column(l, p_root_link);
  }
}

}  // namespace vorn
