// The "position" method: targets are unscaled points; the cost is the mean smooth-L1 loss
// of the 3N coordinate differences plus the regularisation term.
#include "position_optimizer.hpp"

#include <utility>

#include "internal_error.hpp"

namespace vorn {

namespace {

// Fits robot links to target points in two stages: prepare copies a frame's points into targets_,
// and evaluate then scores each candidate joint vector against them. Construction resolves link
// names to model indices, which evaluate uses both to read positions and to push gradients back to
// the joints. prepare has to run before evaluate, since the targets persist between calls and
// would otherwise be zero or belong to the previous frame.
constexpr SlsqpSettings kPositionSettings{200, 1e-5};

std::vector<std::size_t> resolve_links(const RobotWrapper& robot,
                                       std::span<const std::string> target_link_names) {
  std::vector<std::size_t> indices;
  indices.reserve(target_link_names.size());
  for (const std::string& name : target_link_names) {
    const auto it = robot.link_index.find(name);
    if (it == robot.link_index.end()) raise_internal("Link ", name, " not found");
    indices.push_back(it->second);
  }
  return indices;
}

}  // namespace

// The delegated constructor takes the robot by rvalue reference, so std::move here only casts. The
// model is still intact while resolve_links reads it, whichever argument is evaluated first.
PositionOptimizer::PositionOptimizer(RobotWrapper robot,
                                     std::span<const std::string> target_joint_names,
                                     std::span<const std::string> target_link_names,
                                     std::span<const std::uint64_t> /*target_link_human_indices*/,
                                     double huber_delta, double normal_delta)
    : PositionOptimizer(resolve_links(robot, target_link_names), std::move(robot),
                        target_joint_names, huber_delta, normal_delta) {}

PositionOptimizer::PositionOptimizer(std::vector<std::size_t> target_link_indices,
                                     RobotWrapper&& robot,
                                     std::span<const std::string> target_joint_names,
                                     double huber_delta, double normal_delta)
    : OptimizerBase(OptimizerData::create(std::move(robot), target_joint_names), kPositionSettings),
      target_link_indices(std::move(target_link_indices)),
      huber_delta(huber_delta),
      normal_delta(normal_delta),
      targets_(this->target_link_indices.size(), Eigen::Vector3d::Zero()) {
  // `this->` matters: the parameter of the same name has already been moved from, so only the
  // member still holds the indices.
  plan_gradient_links(this->target_link_indices);
}

void PositionOptimizer::prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                                std::span<const double> last_qpos) {
  const std::size_t n = target_link_indices.size();
  VORN_CHECK(ref_value.size() >= 3 * n, "Expected at least ", 3 * n, " reference values, got ",
             ref_value.size());
  // target_link_indices is public and could be resized after construction; this check keeps the
  // writes below inside targets_.
  VORN_CHECK(targets_.size() == n, "Target buffer holds ", targets_.size(), " of ", n, " points");
  for (std::size_t i = 0; i < n; ++i) {
    targets_[i] = Eigen::Vector3d(ref_value[3 * i], ref_value[3 * i + 1], ref_value[3 * i + 2]);
  }
  prepare_frame(fixed_qpos, last_qpos);
}

double PositionOptimizer::evaluate(std::span<const double> x, std::span<double> grad) {
  const bool want_grad = begin_evaluation(x, grad);

  const std::size_t n = target_link_indices.size();
  VORN_CHECK(targets_.size() == n, "Target buffer holds ", targets_.size(), " of ", n, " points");
  // The mean runs over coordinates, not points: two links give 6. With no links it is 0, but the
  // loop that divides by it never runs.
  const double d_count = static_cast<double>(3 * n);
  double cost = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d p = data.robot.link_position_cached(target_link_indices[i]);
    const Eigen::Vector3d& t = targets_[i];
    const double ex = p.x() - t.x();
    const double ey = p.y() - t.y();
    const double ez = p.z() - t.z();
    // With huber_delta 0.02 and ex 0.05 the loss is 0.05 - 0.01 = 0.04, divided by d_count.
    cost += smooth_l1_loss(ex, huber_delta) / d_count;
    cost += smooth_l1_loss(ey, huber_delta) / d_count;
    cost += smooth_l1_loss(ez, huber_delta) / d_count;
    if (want_grad) {
      // Each link's Jacobian is taken once per entry, so a link named twice costs two.
      const Eigen::Vector3d g(smooth_l1_slope(ex, huber_delta) / d_count,
                              smooth_l1_slope(ey, huber_delta) / d_count,
                              smooth_l1_slope(ez, huber_delta) / d_count);
      // Contributions accumulate in grad, which begin_evaluation zeroed, so links that share
      // joints sum correctly.
      add_link_gradient(target_link_indices[i], g, grad);
    }
  }
  return add_regularisation(cost, normal_delta, x, grad);
}

}  // namespace vorn
