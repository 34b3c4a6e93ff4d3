// The "vector" method: targets are scaled human vectors; the cost is the mean smooth-L1
// loss of the residual lengths plus the regularisation term.
#include "vector_optimizer.hpp"

#include <utility>

#include "internal_error.hpp"

namespace vorn {

namespace {
// Sets up the link-vector objective for a list of origin and task links, then loads new targets
// into it for each frame. Construction resolves the links into a plan before the robot is handed
// on to the base class; prepare fills the targets first and then passes the joint values to
// prepare_frame.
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

// `robot` is an rvalue reference so that delegating to this constructor moves nothing yet. Taken
// by value, it could be moved from before plan_link_vectors has read it, as argument order is
// unspecified.
VectorOptimizer::VectorOptimizer(LinkVectorPlan plan, RobotWrapper&& robot,
                                 std::span<const std::string> target_joint_names,
                                 double huber_delta, double normal_delta, double scaling_factor)
    : LinkVectorOptimizer(std::move(plan), OptimizerData::create(std::move(robot), target_joint_names),
                          kVectorSettings, huber_delta, normal_delta, scaling_factor) {}

void VectorOptimizer::prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                              std::span<const double> last_qpos) {
  const std::size_t n = origin_link_indices.size();
  // The loop below indexes without checks and relies on these two: 2 vectors need 6 values, and
  // extra values are ignored.
  VORN_CHECK(ref_value.size() >= 3 * n, "Expected at least ", 3 * n, " reference values, got ",
             ref_value.size());
  VORN_CHECK(targets_.size() == n, "Target buffer holds ", targets_.size(), " of ", n, " vectors");
  for (std::size_t k = 0; k < n; ++k) {
    // Vector k takes values 3k to 3k + 2; with a factor of 1.5, (0.2, 0, 0.4) becomes (0.3, 0,
    // 0.6).
    targets_[k] = Eigen::Vector3d(ref_value[3 * k] * scaling_factor,
                                  ref_value[3 * k + 1] * scaling_factor,
                                  ref_value[3 * k + 2] * scaling_factor);
  }
  prepare_frame(fixed_qpos, last_qpos);
}

}  // namespace vorn
