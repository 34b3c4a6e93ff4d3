// Forward kinematics and link-position Jacobians on the precomputed traversal.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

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

[[gnu::always_inline]] inline void RobotWrapper::jacobian_column(std::uint32_t l, double px, double py, double pz,
                                                                 double* out) const {
  const DofColumn& column = dof_columns_[l];
  // X_root_frame: the joint frame before the joint's own motion.
  Eigen::Matrix4d computed;
  const Eigen::Matrix4d* frame = nullptr;
  if (joint_frames_cached_) {
    frame = &joint_frames_[column.joint];
  } else {
    computed = pose_product(link_poses[column.parent_link], column.origin);
    frame = &computed;
  }
  const Eigen::Matrix4d& X_root_frame = *frame;
  const Eigen::Vector3d& axis = column.axis;
  const double ax = X_root_frame(0, 0) * axis.x() + X_root_frame(0, 1) * axis.y() + X_root_frame(0, 2) * axis.z();
  const double ay = X_root_frame(1, 0) * axis.x() + X_root_frame(1, 1) * axis.y() + X_root_frame(1, 2) * axis.z();
  const double az = X_root_frame(2, 0) * axis.x() + X_root_frame(2, 1) * axis.y() + X_root_frame(2, 2) * axis.z();
  if (column.motion == Motion::kRotation) {
    const double dx = px - X_root_frame(0, 3);
    const double dy = py - X_root_frame(1, 3);
    const double dz = pz - X_root_frame(2, 3);
    out[0] = ay * dz - az * dy;
    out[1] = az * dx - ax * dz;
    out[2] = ax * dy - ay * dx;
  } else {
    out[0] = ax;
    out[1] = ay;
    out[2] = az;
  }
}

namespace {

bool last_row_is_identity(const Eigen::Matrix4d& X) {
  return std::bit_cast<std::uint64_t>(X(3, 0)) == 0 && std::bit_cast<std::uint64_t>(X(3, 1)) == 0 &&
         std::bit_cast<std::uint64_t>(X(3, 2)) == 0 && X(3, 3) == 1.0;
}

void set_last_row_identity(Eigen::Matrix4d& X) {
  X(3, 0) = 0.0;
  X(3, 1) = 0.0;
  X(3, 2) = 0.0;
  X(3, 3) = 1.0;
}

// Row r of A * B, entry by entry as the full product sums it (k = 0..3 in order).
[[gnu::always_inline]] inline void product_row(const Eigen::Matrix4d& A, const Eigen::Matrix4d& B, int r,
                                               Eigen::Matrix4d& out) {
  for (int j = 0; j < 4; ++j) {
    out(r, j) = ((A(r, 0) * B(0, j) + A(r, 1) * B(1, j)) + A(r, 2) * B(2, j)) + A(r, 3) * B(3, j);
  }
}

}  // namespace

// Each child pose is (P * origin) * M, entry by entry the sums of the full 4x4 products;
// what is skipped is provably the same bits:
// - M's known entries are written as constants: x * 1.0 is x exactly, and the x * 0.0
//   terms are kept, since their zero signs (or NaN) reach the sums;
// - the last row of a product is (+0, +0, +0, 1) when the left factor's last row is and the
//   right factor is finite with that last row: 0 * finite is a zero, zeros summed with +0
//   give +0. Otherwise it is computed in full.
// - a joint whose value has the same bits as in the last pass, under a parent whose pose
//   was not rewritten in this pass, would give the same bits again and is skipped (trees
//   only: there each pose has one writer). This relies on forward kinematics being the only
//   writer of link_poses, as documented.
void RobotWrapper::compute_forward_kinematics(std::span<const double> qpos) {
  if (root_link_ != kNone) link_poses[root_link_] = Eigen::Matrix4d::Identity();
  const bool reuse = joint_frames_cached_ && fk_pass_ != 0;
  if (++fk_pass_ == 0) {
    // The stamps wrapped: forget them, and skip nothing in this pass.
    std::fill(link_stamp_.begin(), link_stamp_.end(), 0u);
    fk_pass_ = 1;
  }
  const bool skip_allowed = reuse && fk_pass_ != 1;
  const std::uint32_t pass = fk_pass_;
  Eigen::Matrix4d X_local;
  for (const FkGroup& group : fk_groups_) {
    const bool parent_rewritten = !skip_allowed || link_stamp_[group.link] == pass;
    // A copy: a description with a link below itself through several joints could
    // rewrite the parent within this loop.
    const Eigen::Matrix4d X_root_parent = link_poses[group.link];
    const bool parent_regular = last_row_is_identity(X_root_parent);
    for (std::uint32_t op = group.begin; op < group.end; ++op) {
      const std::uint32_t j = fk_ops_[op];
      const JointKin& kin = joint_kin_[j];
      const double q = kin.dof != kNone && kin.dof < qpos.size() ? qpos[kin.dof] : 0.0;
      const std::uint64_t q_bits = std::bit_cast<std::uint64_t>(q);
      JointCache& cache = joint_cache_[j];
      const bool same_q = reuse && cache.q_bits == q_bits;
      if (same_q && !parent_rewritten) continue;

      Eigen::Matrix4d& X_root_frame = joint_frames_cached_ ? joint_frames_[j] : X_local;
      product_row(X_root_parent, kin.origin, 0, X_root_frame);
      product_row(X_root_parent, kin.origin, 1, X_root_frame);
      product_row(X_root_parent, kin.origin, 2, X_root_frame);
      if (parent_regular && origin_regular_[j]) {
        set_last_row_identity(X_root_frame);
      } else {
        product_row(X_root_parent, kin.origin, 3, X_root_frame);
      }
      cache.q_bits = q_bits;
      if (kin.child_link == kNone) continue;

      Eigen::Matrix4d& X = link_poses[kin.child_link];
      link_stamp_[kin.child_link] = pass;
      const Eigen::Matrix4d& F = X_root_frame;
      bool motion_finite = true;
      if (kin.motion == Motion::kRotation) {
        if (!same_q || !reuse) {
          cache.s = std::sin(q);
          cache.c = std::cos(q);
        }
        const double s = cache.s;
        const double c = cache.c;
        const double C = 1.0 - c;
        const double ax = kin.axis.x();
        const double ay = kin.axis.y();
        const double az = kin.axis.z();
        const double R[3][3] = {{c + C * (ax * ax), C * ax * ay - s * az, C * ax * az + s * ay},
                                {C * ax * ay + s * az, c + C * (ay * ay), C * ay * az - s * ax},
                                {C * ax * az - s * ay, C * ay * az + s * ax, c + C * (az * az)}};
        for (int r = 0; r < 3; ++r) {
          for (int col = 0; col < 3; ++col) {
            X(r, col) = ((F(r, 0) * R[0][col] + F(r, 1) * R[1][col]) + F(r, 2) * R[2][col]) + F(r, 3) * 0.0;
          }
          X(r, 3) = ((F(r, 0) * 0.0 + F(r, 1) * 0.0) + F(r, 2) * 0.0) + F(r, 3);
        }
        // Sine and cosine of a finite value are finite, and so is every entry for a moderate axis.
        motion_finite = std::isfinite(q) && axis_moderate_[j];
        if (!(motion_finite && last_row_is_identity(F))) {
          Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
          for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) M(r, col) = R[r][col];
          }
          product_row(F, M, 3, X);
        } else {
          set_last_row_identity(X);
        }
      } else {
        double t[3] = {0.0, 0.0, 0.0};
        if (kin.motion == Motion::kTranslation) {
          t[0] = q * kin.axis.x();
          t[1] = q * kin.axis.y();
          t[2] = q * kin.axis.z();
          motion_finite = std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]);
        }
        for (int r = 0; r < 3; ++r) {
          X(r, 0) = ((F(r, 0) + F(r, 1) * 0.0) + F(r, 2) * 0.0) + F(r, 3) * 0.0;
          X(r, 1) = ((F(r, 0) * 0.0 + F(r, 1)) + F(r, 2) * 0.0) + F(r, 3) * 0.0;
          X(r, 2) = ((F(r, 0) * 0.0 + F(r, 1) * 0.0) + F(r, 2)) + F(r, 3) * 0.0;
          X(r, 3) = ((F(r, 0) * t[0] + F(r, 1) * t[1]) + F(r, 2) * t[2]) + F(r, 3);
        }
        if (!(motion_finite && last_row_is_identity(F))) {
          Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
          M(0, 3) = t[0];
          M(1, 3) = t[1];
          M(2, 3) = t[2];
          product_row(F, M, 3, X);
        } else {
          set_last_row_identity(X);
        }
      }
    }
  }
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

  const Eigen::Matrix4d& X_root_link = link_poses[link];
  const double px = X_root_link(0, 3);
  const double py = X_root_link(1, 3);
  const double pz = X_root_link(2, 3);

  // Each step meets one joint name; after walk_limit_ steps every further name would be a
  // repeat, which adds no column (a repeated column is written with the same value).
  std::uint32_t node = link_walk_start_[link];
  for (std::size_t step = 0; node != kNone && step < walk_limit_; ++step) {
    const WalkNode& walk = walk_nodes_[node];
    if (walk.group == kNone) break;
    for (std::uint32_t c = group_begin_[walk.group]; c < group_begin_[walk.group + 1]; ++c) {
      const std::uint32_t l = group_columns_[c];
      jacobian_column(l, px, py, pz, J_link.col(l).data());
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
                                            std::span<double> out) const {
  check_index(link, link_poses.size(), "link poses");
  VORN_CHECK(out.size() >= 3 * columns.size(), "Jacobian of ", columns.size(), " columns given room for ",
             out.size(), " values");
  const Eigen::Matrix4d& X_root_link = link_poses[link];
  const double px = X_root_link(0, 3);
  const double py = X_root_link(1, 3);
  const double pz = X_root_link(2, 3);
  double* column = out.data();
  for (const std::uint32_t l : columns) {
    check_index(l, dof_columns_.size(), "Jacobian columns");
    jacobian_column(l, px, py, pz, column);
    column += 3;
  }
}

}  // namespace vorn
