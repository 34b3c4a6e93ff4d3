// The "vector" method: targets are scaled human vectors; the cost is the mean smooth-L1
// loss of the residual lengths plus the regularisation term.
#include "vector_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal_error.hpp"

namespace vorn {

namespace {
constexpr SlsqpSettings kVectorSettings{500, 1e-6};
}  // namespace

VectorOptimizer::VectorOptimizer(RobotWrapper robot, std::span<const std::string> target_joint_names,
                                 std::span<const std::string> target_origin_link_names,
                                 std::span<const std::string> target_task_link_names,
                                 std::span<const std::uint64_t> /*target_link_human_indices*/,
                                 double huber_delta, double normal_delta, double scaling_factor)
    : VectorOptimizer(plan_link_vectors(robot, target_origin_link_names, target_task_link_names),
                      std::move(robot), target_joint_names, huber_delta, normal_delta,
                      scaling_factor) {}

VectorOptimizer::VectorOptimizer(LinkVectorPlan plan, RobotWrapper&& robot,
                                 std::span<const std::string> target_joint_names,
                                 double huber_delta, double normal_delta, double scaling_factor)
    : OptimizerBase(OptimizerData::create(std::move(robot), target_joint_names), kVectorSettings),
      origin_link_indices(std::move(plan.origin_link_indices)),
      task_link_indices(std::move(plan.task_link_indices)),
      computed_link_indices(std::move(plan.computed_link_indices)),
      huber_delta(huber_delta),
      normal_delta(normal_delta),
      scaling_factor(scaling_factor),
      targets_(origin_link_indices.size(), Eigen::Vector3d::Zero()),
      p_root_link_(computed_link_indices.size(), Eigen::Vector3d::Zero()),
      g_vector_(origin_link_indices.size(), Eigen::Vector3d::Zero()) {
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

void VectorOptimizer::prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                              std::span<const double> last_qpos) {
  const std::size_t n = origin_link_indices.size();
  VORN_CHECK(ref_value.size() >= 3 * n, "Expected at least ", 3 * n, " reference values, got ",
             ref_value.size());
  VORN_CHECK(targets_.size() == n, "Target buffer holds ", targets_.size(), " of ", n, " vectors");
  for (std::size_t k = 0; k < n; ++k) {
    targets_[k] = Eigen::Vector3d(ref_value[3 * k] * scaling_factor,
                                  ref_value[3 * k + 1] * scaling_factor,
                                  ref_value[3 * k + 2] * scaling_factor);
  }
  prepare_frame(fixed_qpos, last_qpos);
}

std::vector<double> VectorOptimizer::retarget(std::span<const double> ref_value,
                                              std::span<const double> fixed_qpos,
                                              std::span<const double> last_qpos) {
  prepare(ref_value, fixed_qpos, last_qpos);
  return solve();
}

double VectorOptimizer::evaluate(std::span<const double> x, std::span<double> grad) {
  VORN_CHECK(x.size() == data.opt_dof && (grad.empty() || grad.size() == data.opt_dof),
             "Objective given ", x.size(), " values and a gradient of ", grad.size(), " for ",
             data.opt_dof, " optimised joints");
  const bool want_grad = !grad.empty();
  std::fill(grad.begin(), grad.end(), 0.0);
  compute_kinematics(x);

  const std::size_t n_links = computed_link_indices.size();
  VORN_CHECK(p_root_link_.size() == n_links, "Link buffer holds ", p_root_link_.size(), " of ",
             n_links, " links");
  for (std::size_t j = 0; j < n_links; ++j) {
    p_root_link_[j] = data.robot.link_position_cached(computed_link_indices[j]);
  }

  const std::size_t n = origin_link_indices.size();
  VORN_CHECK(task_link_indices.size() == n && targets_.size() == n && g_vector_.size() == n,
             "Vector lists disagree on the number of vectors (", n, ")");
  const double n_vectors = static_cast<double>(n);
  double cost = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Vector3d& p_origin = checked_at(p_root_link_, origin_link_indices[k], "link positions");
    const Eigen::Vector3d& p_task = checked_at(p_root_link_, task_link_indices[k], "link positions");
    const Eigen::Vector3d& t = targets_[k];
    const double rx = (p_task.x() - p_origin.x()) - t.x();
    const double ry = (p_task.y() - p_origin.y()) - t.y();
    const double rz = (p_task.z() - p_origin.z()) - t.z();
    const double d = std::sqrt((rx * rx + ry * ry) + rz * rz);
    cost += smooth_l1_loss(d, huber_delta) / n_vectors;
    // A (near) zero residual has no direction; NaN fails the test as well.
    if (want_grad && d > 1e-12) {
      const double s = smooth_l1_slope(d, huber_delta) / n_vectors;
      g_vector_[k] = Eigen::Vector3d((rx * s) / d, (ry * s) / d, (rz * s) / d);
    } else {
      g_vector_[k].setZero();
    }
  }

  if (want_grad) {
    VORN_CHECK(link_term_begin_.size() == n_links + 1, "Link gradient terms cover ", link_term_begin_.size(),
               " of ", n_links, " links");
    for (std::size_t j = 0; j < n_links; ++j) {
      g_link_.setZero();
      for (std::size_t t = link_term_begin_[j]; t < link_term_begin_[j + 1]; ++t) {
        const LinkTerm& term = link_terms_[t];
        const Eigen::Vector3d& g_k = checked_at(g_vector_, term.vector, "vector gradients");
        g_link_.x() = g_link_.x() + term.coefficient * g_k.x();
        g_link_.y() = g_link_.y() + term.coefficient * g_k.y();
        g_link_.z() = g_link_.z() + term.coefficient * g_k.z();
      }
      add_link_gradient(computed_link_indices[j], g_link_, grad);
    }
  }
  return add_regularisation(cost, normal_delta, x, grad);
}

}  // namespace vorn
