// The kinematic model of a robot hand: DOF joints in model order, limits, forward
// kinematics and link-position Jacobians.
#pragma once

#include <array>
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
  /// Errors: "No root link found"; "Joint graph has a cycle through link {}" for a cycle
  /// reachable from the root link; "Joint graph too large: ..." when links with several
  /// parent joints would make one forward-kinematics pass visit more than 2 x joints + 64.
  static Result<RobotWrapper> create(UrdfRobot urdf);

  UrdfRobot urdf;
  std::vector<JointSpec> dof_joints;             // model order
  std::vector<JointLimit> joint_limits;          // one per dof joint
  // One per urdf.links entry, X_root_link; written by compute_forward_kinematics only (the
  // Jacobians read the joint frames that the same pass keeps, not these poses).
  std::vector<Eigen::Matrix4d> link_poses;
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

  /// DOF indices of the columns of link `link`'s Jacobian that can be nonzero (the moving
  /// DOF joints on its path to the root), each once; every other column is exactly +0.
  /// Depends on the structure only; allocates (setup use). Throws InternalError for an
  /// index outside the model.
  std::vector<std::uint32_t> jacobian_path(std::size_t link) const;

  /// Columns `columns` of link `link`'s Jacobian from the cached poses, written at their
  /// places in J_link (3 x robot_dof), bit for bit as the full Jacobian has them when they
  /// are among jacobian_path(link); the other columns are left as they are. Allocates
  /// nothing. Throws InternalError for an index outside the model or a J_link of another width.
  void compute_jacobian_columns(std::size_t link, std::span<const std::uint32_t> columns,
                                Eigen::Matrix3Xd& J_link) const;

 private:
  RobotWrapper() = default;
  friend struct RobotWrapperBuilder;

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  /// How a joint's value moves its child link.
  enum class Motion : std::uint8_t { kNone, kRotation, kTranslation };

  /// What forward kinematics needs of one entry of urdf.joints.
  struct JointKin {
    Eigen::Matrix4d origin;
    Eigen::Vector3d axis;
    std::uint32_t child_link;  // index into link_poses, or kNone
    std::uint32_t dof;         // index into qpos, or kNone (fixed, or no DOF entry)
    Motion motion;
  };

  /// One visit of a link taken from the breadth-first queue: the joints
  /// fk_ops_[begin, end) are applied to its pose.
  struct FkGroup {
    std::uint32_t link;
    std::uint32_t begin;
    std::uint32_t end;
  };

  /// What a Jacobian column needs of its DOF joint (one per DOF index); the walk lists only
  /// the columns of joints that move and whose parent is a link.
  struct DofColumn {
    std::uint32_t joint;  // the entry of urdf.joints it was copied from
    Motion motion;
  };

  /// One state of the walk from a link up to the root: the joint-name group met there
  /// and the state that follows (kNone: the walk stops after this group).
  struct WalkNode {
    std::uint32_t group;  // kNone: the name is no joint's child, the walk stops here
    std::uint32_t next;
  };

  std::vector<JointKin> joint_kin_;        // one per urdf.joints entry
  std::vector<FkGroup> fk_groups_;         // in queue order
  std::vector<std::uint32_t> fk_ops_;      // joint positions, grouped by fk_groups_
  std::uint32_t root_link_ = 0;            // index of the root link in link_poses
  // Per urdf.joints entry, X_root_jointframe (the parent link's pose times the origin)
  // from its last forward-kinematics visit, which sees the parent's final pose; the
  // Jacobian's columns read it.
  std::vector<Eigen::Matrix4d> joint_frames_;

  std::vector<std::uint32_t> link_walk_start_;  // per link: its first walk node
  std::vector<WalkNode> walk_nodes_;
  std::vector<std::uint32_t> group_begin_;      // per joint-name group, into group_columns_
  std::vector<std::uint32_t> group_columns_;    // DOF indices into dof_columns_
  std::vector<DofColumn> dof_columns_;          // one per DOF joint (by DOF index)
  std::size_t walk_limit_ = 0;                  // number of joint-name groups

  /// Column l of the Jacobian of a link at p_root_link, from the joint frames.
  Eigen::Vector3d jacobian_column(std::uint32_t l, const Eigen::Vector3d& p_root_link) const;

  /// The transform M(joint, q) between a joint frame and its child link.
  static Eigen::Matrix4d joint_motion(Motion motion, const Eigen::Vector3d& axis, double q);
};

}  // namespace vorn
