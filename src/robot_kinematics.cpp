// Forward kinematics and link-position Jacobians on the precomputed traversal.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal_error.hpp"
#include "robot_wrapper.hpp"

namespace vorn {

// Rodrigues' formula from the axis as stored: a non-unit axis is used unchanged.
// s and c are sin q and cos q (read for rotations only).
[[gnu::always_inline]] inline Eigen::Matrix4d RobotWrapper::joint_motion(Motion motion, const Eigen::Vector3d& a, double q,
                                                                         double s, double c) {
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  if (motion == Motion::kRotation) {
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
  double ax, ay, az;
  if (joint_frames_cached_) {
    // Kept by forward kinematics with the frame, from the same products.
    const std::array<double, 4>& a = joint_axes_[column.joint];
    ax = a[0];
    ay = a[1];
    az = a[2];
  } else {
    const Eigen::Vector3d& axis = column.axis;
    ax = X_root_frame(0, 0) * axis.x() + X_root_frame(0, 1) * axis.y() + X_root_frame(0, 2) * axis.z();
    ay = X_root_frame(1, 0) * axis.x() + X_root_frame(1, 1) * axis.y() + X_root_frame(1, 2) * axis.z();
    az = X_root_frame(2, 0) * axis.x() + X_root_frame(2, 1) * axis.y() + X_root_frame(2, 2) * axis.z();
  }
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

// Four doubles, one matrix column; with AVX one register, else two SSE2 halves. Lane-wise
// multiplications and additions round exactly as scalar ones do, so the width never
// changes a result (no fused multiply-add: the build forbids contraction).
typedef double Column4 __attribute__((vector_size(32)));
// Column4 passes only by reference: a vector argument or result would change the calling
// convention between the AVX2 and the generic build (clang refuses that outright).
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline void load_column(const double* p, Column4& v) { std::memcpy(&v, p, sizeof v); }

[[gnu::always_inline]] inline void store_column(double* p, const Column4& v) { std::memcpy(p, &v, sizeof v); }

// out = A * B, column-major 4x4, every entry summed over k = 0..3 in order exactly as
// pose_product sums it. out must not overlap A or B.
[[gnu::always_inline]] inline void pose_product_into(const double* A, const double* B, double* out) {
  Column4 a0, a1, a2, a3;
  load_column(A, a0);
  load_column(A + 4, a1);
  load_column(A + 8, a2);
  load_column(A + 12, a3);
  for (int j = 0; j < 4; ++j) {
    const double* b = B + 4 * j;
    const Column4 column = ((a0 * b[0] + a1 * b[1]) + a2 * b[2]) + a3 * b[3];
    store_column(out + 4 * j, column);
  }
}

}  // namespace

// A joint whose value has the same bits as in the last pass, under a parent whose pose was
// not rewritten in this pass, would give the same bits again and is skipped (trees only:
// there each pose has one writer). This relies on forward kinematics being the only writer
// of link_poses, as documented. Sine and cosine are kept per joint for the same reason.
// Built twice by gcc, for AVX2 and for any x86-64; the loader picks one (same results).
// clang 16 leaves the clones of a member function unresolved at link time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VORN_KINEMATICS_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VORN_KINEMATICS_CLONES
#endif
VORN_KINEMATICS_CLONES void RobotWrapper::compute_forward_kinematics(
    std::span<const double> qpos) {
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
    for (std::uint32_t op = group.begin; op < group.end; ++op) {
      const std::uint32_t j = fk_ops_[op];
      const JointKin& kin = joint_kin_[j];
      const double q = kin.dof != kNone && kin.dof < qpos.size() ? qpos[kin.dof] : 0.0;
      const std::uint64_t q_bits = std::bit_cast<std::uint64_t>(q);
      JointCache& cache = joint_cache_[j];
      const bool same_q = reuse && cache.q_bits == q_bits;
      if (same_q && !parent_rewritten) continue;
      cache.q_bits = q_bits;
      Eigen::Matrix4d& X_root_frame = joint_frames_cached_ ? joint_frames_[j] : X_local;
      pose_product_into(X_root_parent.data(), kin.origin.data(), X_root_frame.data());
      if (joint_frames_cached_ && kin.motion != Motion::kNone) {
        // The joint axis in root coordinates, as every Jacobian column of this joint needs it.
        const double* F = X_root_frame.data();
        Column4 f0, f1, f2;
        load_column(F, f0);
        load_column(F + 4, f1);
        load_column(F + 8, f2);
        const Column4 axis = (f0 * kin.axis.x() + f1 * kin.axis.y()) + f2 * kin.axis.z();
        store_column(joint_axes_[j].data(), axis);
      }
      if (kin.child_link == kNone) continue;
      if (kin.motion == Motion::kRotation && !same_q) {
        cache.s = std::sin(q);
        cache.c = std::cos(q);
      }
      const Eigen::Matrix4d M = joint_motion(kin.motion, kin.axis, q, cache.s, cache.c);
      pose_product_into(X_root_frame.data(), M.data(), link_poses[kin.child_link].data());
      link_stamp_[kin.child_link] = pass;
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
