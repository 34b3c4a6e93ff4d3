// The "dexpilot" method: fingertip-pair and wrist vectors with per-frame weights and
// targets; close thumb pairs (with hysteresis) and close finger pairs are projected.
#include "dexpilot_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal_error.hpp"

namespace vorn {

namespace {

constexpr SlsqpSettings kDexPilotSettings{500, 1e-6};
constexpr double kFingerPairDist = 0.03;
constexpr double kThumbPairWeight = 200.0;
constexpr double kFingerPairWeight = 400.0;

// Vector k < P joins pair k = (tip_i, tip_j), i < j, as tip_i - tip_j; then one vector
// from the wrist to each tip.
LinkVectorPlan plan_dexpilot(const RobotWrapper& robot, std::span<const std::string> tips,
                             const std::string& wrist) {
  const std::size_t n = tips.size();
  VORN_CHECK(n >= 2 && n <= 5, "DexPilot requires 2-5 fingers");
  std::vector<std::string> origins;
  std::vector<std::string> tasks;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      origins.push_back(tips[j]);
      tasks.push_back(tips[i]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    origins.push_back(wrist);
    tasks.push_back(tips[i]);
  }
  return plan_link_vectors(robot, origins, tasks);
}

}  // namespace

DexPilotOptimizer::DexPilotOptimizer(RobotWrapper robot,
                                     std::span<const std::string> target_joint_names,
                                     std::span<const std::string> finger_tip_link_names,
                                     const std::string& wrist_link_name,
                                     std::optional<std::span<const std::uint64_t>> /*unused*/,
                                     double huber_delta, double normal_delta, double project_dist,
                                     double escape_dist, double eta1, double eta2,
                                     double scaling_factor)
    : DexPilotOptimizer(plan_dexpilot(robot, finger_tip_link_names, wrist_link_name),
                        finger_tip_link_names.size(), std::move(robot), target_joint_names,
                        huber_delta, normal_delta, project_dist, escape_dist, eta1, eta2,
                        scaling_factor) {}

DexPilotOptimizer::DexPilotOptimizer(LinkVectorPlan plan, std::size_t num_fingers,
                                     RobotWrapper&& robot,
                                     std::span<const std::string> target_joint_names,
                                     double huber_delta, double normal_delta, double project_dist,
                                     double escape_dist, double eta1, double eta2,
                                     double scaling_factor)
    : OptimizerBase(OptimizerData::create(std::move(robot), target_joint_names), kDexPilotSettings),
      origin_link_indices(std::move(plan.origin_link_indices)),
      task_link_indices(std::move(plan.task_link_indices)),
      computed_link_indices(std::move(plan.computed_link_indices)),
      huber_delta(huber_delta),
      normal_delta(normal_delta),
      scaling_factor(scaling_factor),
      num_fingers(num_fingers),
      project_dist(project_dist),
      escape_dist(escape_dist) {
  const std::size_t n = num_fingers;
  const std::size_t n_pairs = n * (n - 1) / 2;
  const std::size_t n_vectors = n_pairs + n;
  projected.assign(n_pairs, false);
  for (std::size_t a = 2; a + 1 <= n; ++a) {
    for (std::size_t b = a + 1; b <= n; ++b) {
      upper_thumb_pair.push_back(b - 2);
      lower_thumb_pair.push_back(a - 2);
    }
  }
  projected_lengths.assign(n - 1, eta1);
  projected_lengths.insert(projected_lengths.end(), upper_thumb_pair.size(), eta2);
  targets_.assign(n_vectors, Eigen::Vector3d::Zero());
  weights_.assign(n_vectors, 1.0);
  human_distances_.assign(n_vectors, 0.0);
  p_root_link_.assign(computed_link_indices.size(), Eigen::Vector3d::Zero());
  g_vector_.assign(n_vectors, Eigen::Vector3d::Zero());
  plan_gradient_links(computed_link_indices);
  // The coefficients of the link gradients, as the evaluation would find them by scanning
  // every vector for every link.
  link_term_begin_.assign(computed_link_indices.size() + 1, 0);
  for (std::size_t j = 0; j < computed_link_indices.size(); ++j) {
    for (std::size_t k = 0; k < origin_link_indices.size(); ++k) {
      const double coefficient = (origin_link_indices[k] == j ? -1.0 : 0.0) +
                                 (checked_at(task_link_indices, k, "task links") == j ? 1.0 : 0.0);
      if (coefficient != 0.0) link_terms_.push_back({k, coefficient});
    }
    link_term_begin_[j + 1] = link_terms_.size();
  }
}

void DexPilotOptimizer::prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                                std::span<const double> last_qpos) {
  const std::size_t n = num_fingers;
  const std::size_t n_pairs = n * (n - 1) / 2;
  const std::size_t n_vectors = n_pairs + n;
  // Checked first: a short frame must leave the projection state untouched.
  VORN_CHECK(ref_value.size() >= 3 * n_vectors, "Expected at least ", 3 * n_vectors,
             " reference values, got ", ref_value.size());
  VORN_CHECK(targets_.size() == n_vectors && weights_.size() == n_vectors &&
                 human_distances_.size() == n_vectors && projected.size() == n_pairs &&
                 projected_lengths.size() == n_pairs && n >= 1,
             "DexPilot buffers do not match ", n, " fingers");

  for (std::size_t k = 0; k < n_vectors; ++k) {
    const double hx = ref_value[3 * k];
    const double hy = ref_value[3 * k + 1];
    const double hz = ref_value[3 * k + 2];
    human_distances_[k] = std::sqrt((hx * hx + hy * hy) + hz * hz);
  }
  // Thumb pairs: hysteresis between project_dist and escape_dist; NaN changes nothing.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (human_distances_[k] < project_dist) projected[k] = true;
    if (human_distances_[k] > escape_dist) projected[k] = false;
  }
  // Finger pairs: this frame's thumb states only, no memory of their own.
  for (std::size_t m = 0; m < upper_thumb_pair.size(); ++m) {
    const std::size_t k = n - 1 + m;
    const bool upper = checked_at(projected, checked_at(upper_thumb_pair, m, "upper_thumb_pair"), "projected");
    const bool lower = checked_at(projected, checked_at(lower_thumb_pair, m, "lower_thumb_pair"), "projected");
    checked_at(projected, k, "projected") = upper && lower && checked_at(human_distances_, k, "distances") <= kFingerPairDist;
  }

  for (std::size_t k = 0; k < n_vectors; ++k) {
    const double hx = ref_value[3 * k];
    const double hy = ref_value[3 * k + 1];
    const double hz = ref_value[3 * k + 2];
    if (k < n_pairs && projected[k]) {
      weights_[k] = k + 1 < n ? kThumbPairWeight : kFingerPairWeight;
      const double scale = human_distances_[k] + 1e-6;
      const double length = projected_lengths[k];
      targets_[k] = Eigen::Vector3d((hx / scale) * length, (hy / scale) * length, (hz / scale) * length);
    } else {
      weights_[k] = k < n_pairs ? 1.0 : static_cast<double>(n_pairs + n);
      targets_[k] = Eigen::Vector3d(hx * scaling_factor, hy * scaling_factor, hz * scaling_factor);
    }
  }
  prepare_frame(fixed_qpos, last_qpos);
}

std::vector<double> DexPilotOptimizer::retarget(std::span<const double> ref_value,
                                                std::span<const double> fixed_qpos,
                                                std::span<const double> last_qpos) {
  prepare(ref_value, fixed_qpos, last_qpos);
  return solve();
}

double DexPilotOptimizer::evaluate(std::span<const double> x, std::span<double> grad) {
  VORN_CHECK(x.size() == data.opt_dof && (grad.empty() || grad.size() == data.opt_dof),
             "Objective given ", x.size(), " values and a gradient of ", grad.size(), " for ",
             data.opt_dof, " optimised joints");
  const bool want_grad = !grad.empty();
  std::fill(grad.begin(), grad.end(), 0.0);
  compute_kinematics(x);

  const std::size_t n_links = computed_link_indices.size();
  VORN_CHECK(p_root_link_.size() == n_links, "Link buffer holds ", p_root_link_.size(), " of ",
             n_links, " links");
  for (std::size_t l = 0; l < n_links; ++l) {
    p_root_link_[l] = data.robot.link_position_cached(computed_link_indices[l]);
  }

  const std::size_t n = origin_link_indices.size();
  VORN_CHECK(task_link_indices.size() == n && targets_.size() == n && weights_.size() == n &&
                 g_vector_.size() == n,
             "Vector lists disagree on the number of vectors (", n, ")");
  const double n_vectors = static_cast<double>(n);
  double cost = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Vector3d& p_origin = checked_at(p_root_link_, origin_link_indices[k], "link positions");
    const Eigen::Vector3d& p_task = checked_at(p_root_link_, task_link_indices[k], "link positions");
    const Eigen::Vector3d& t = targets_[k];
    const double w = weights_[k];
    const double rx = (p_task.x() - p_origin.x()) - t.x();
    const double ry = (p_task.y() - p_origin.y()) - t.y();
    const double rz = (p_task.z() - p_origin.z()) - t.z();
    const double e = std::sqrt((rx * rx + ry * ry) + rz * rz);
    cost += (w * smooth_l1_loss(e, huber_delta)) / n_vectors;
    if (want_grad && e > 1e-12) {
      const double s = (smooth_l1_slope(e, huber_delta) * w) / n_vectors;
      g_vector_[k] = Eigen::Vector3d((rx * s) / e, (ry * s) / e, (rz * s) / e);
    } else {
      g_vector_[k].setZero();
    }
  }

  if (want_grad) {
    VORN_CHECK(link_term_begin_.size() == n_links + 1, "Link gradient terms cover ", link_term_begin_.size(),
               " of ", n_links, " links");
    for (std::size_t l = 0; l < n_links; ++l) {
      g_link_.setZero();
      for (std::size_t t = link_term_begin_[l]; t < link_term_begin_[l + 1]; ++t) {
        const LinkTerm& term = link_terms_[t];
        const Eigen::Vector3d& g_k = checked_at(g_vector_, term.vector, "vector gradients");
        g_link_.x() = g_link_.x() + term.coefficient * g_k.x();
        g_link_.y() = g_link_.y() + term.coefficient * g_k.y();
        g_link_.z() = g_link_.z() + term.coefficient * g_k.z();
      }
      add_link_gradient(computed_link_indices[l], g_link_, grad);
    }
  }
  return add_regularisation(cost, normal_delta, x, grad);
}

}  // namespace vorn
