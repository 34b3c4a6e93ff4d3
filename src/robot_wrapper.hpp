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
  /// Poses whose inputs have the same bits as in the last call are left as they are, so
  /// link_poses must be written by this function only.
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
  /// DOF joints on its path to the root), each once, in the order the Jacobian writes them;
  /// every other column is exactly +0. Depends on the structure only; allocates (setup
  /// use). Throws InternalError for an index outside the model.
  std::vector<std::uint32_t> jacobian_path(std::size_t link) const;

  /// Columns `columns` (DOF indices, normally jacobian_path(link)) of link `link`'s Jacobian
  /// from the cached poses, bit for bit as the full Jacobian has them: (x, y, z) of column
  /// columns[k] at out[3k .. 3k+2]. Allocates nothing. Throws InternalError for an index
  /// outside the model or an `out` shorter than 3 values per column.
  void compute_jacobian_columns(std::size_t link, std::span<const std::uint32_t> columns,
                                std::span<double> out) const;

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

  /// One visit of a link taken from the breadth-first queue: its pose is copied, then
  /// the joints fk_ops_[begin, end) are applied to it.
  struct FkGroup {
    std::uint32_t link;
    std::uint32_t begin;
    std::uint32_t end;
  };

  /// One Jacobian column source: a DOF joint whose parent link is known.
  struct DofColumn {
    Eigen::Matrix4d origin;
    Eigen::Vector3d axis;
    std::uint32_t joint;        // the entry of urdf.joints it was copied from
    std::uint32_t parent_link;  // index into link_poses
    Motion motion;              // never kNone: those columns stay zero
  };

  /// One state of the walk from a link up to the root: the joint-name group met there
  /// and the state that follows (kNone: the walk stops after this group).
  struct WalkNode {
    std::uint32_t group;  // kNone: the name is no joint's child, the walk stops here
    std::uint32_t next;
  };

  /// Per urdf.joints entry: what the last forward-kinematics pass used and derived from
  /// its value (see compute_forward_kinematics).
  struct JointCache {
    std::uint64_t q_bits = 0;  // the value's bits
    double s = 0.0;            // sin and cos of it (rotations only)
    double c = 1.0;
  };

  std::vector<JointKin> joint_kin_;        // one per urdf.joints entry
  std::vector<JointCache> joint_cache_;       // per joint
  std::vector<std::uint32_t> link_stamp_;     // per link: the pass that last rewrote its pose
  std::uint32_t fk_pass_ = 0;                 // passes so far; 0: none, nothing cached
  std::vector<FkGroup> fk_groups_;         // in queue order
  std::vector<std::uint32_t> fk_ops_;      // joint positions, grouped by fk_groups_
  std::uint32_t root_link_ = kNone;        // index of the root link in link_poses
  // X_root_jointframe (pose of the parent link times the origin) per urdf.joints entry,
  // kept by forward kinematics when every joint is visited at most once; otherwise
  // the Jacobian recomputes it from the cached parent pose.
  std::vector<Eigen::Matrix4d> joint_frames_;
  bool joint_frames_cached_ = false;
  // With joint_frames_: per urdf.joints entry, its axis in root coordinates (the rotation
  // block of its joint frame times the axis as stored; x, y, z and one unused entry).
  std::vector<std::array<double, 4>> joint_axes_;

  std::vector<std::uint32_t> link_walk_start_;  // per link: its first walk node
  std::vector<WalkNode> walk_nodes_;
  std::vector<std::uint32_t> group_begin_;      // per joint-name group, into group_columns_
  std::vector<std::uint32_t> group_columns_;    // DOF indices into dof_columns_
  std::vector<DofColumn> dof_columns_;          // one per DOF joint (by DOF index)
  std::size_t walk_limit_ = 0;                  // number of joint-name groups

  /// Column l of a Jacobian whose link is at (px, py, pz), into out[0..2].
  void jacobian_column(std::uint32_t l, double px, double py, double pz, double* out) const;

  /// A * B as a full 4x4 product, each entry summed over k = 0..3 in order (Eigen's
  /// fixed-size product accumulates in that order; a test pins it).
  static Eigen::Matrix4d pose_product(const Eigen::Matrix4d& A, const Eigen::Matrix4d& B) {
    Eigen::Matrix4d out;
    out.noalias() = A.lazyProduct(B);
    return out;
  }
  /// The transform M(joint, q) between a joint frame and its child link; s and c are
  /// sin q and cos q, read for rotations only.
  static Eigen::Matrix4d joint_motion(Motion motion, const Eigen::Vector3d& axis, double q, double s, double c);
};

}  // namespace vorn
