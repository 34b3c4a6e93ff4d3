// Tests of the vector method: link deduplication, scaled targets and cost.
#include "vector_optimizer.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "optimizer_fixtures.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using testing::hand_urdf;
using testing::make_adaptor;
using testing::make_robot;
using testing::non_mimic_joints;

// Checks how VectorOptimizer compares robot vectors, each running from an origin link to a task
// link, with scaled reference vectors. Two tests inspect the link tables built by the constructor.
// The others set the reference with prepare and then call evaluate, which uses it for the cost and
// gradient. Expected costs come from link positions computed at the same joint values, with mimic
// joints filled in by the adaptor that make_vector attaches.
const std::vector<std::string> kPalm3 = {"palm", "palm", "palm"};
const std::vector<std::string> kTips3 = {"f1_tip", "f2_tip", "f3_tip"};

// The optimizer as build makes it: non-mimic joints optimised, mimic joints adapted.
VectorOptimizer make_vector(const RobotWrapper& robot, std::vector<std::string> origins,
                            std::vector<std::string> tasks, double huber = 0.02,
                            double normal = 0.004, double scaling = 1.0) {
  // The optimizer and the adaptor get the same joint list, so both agree on what each entry of x
  // stands for.
  const std::vector<std::string> targets = non_mimic_joints(robot);
  VectorOptimizer opt(robot, targets, origins, tasks, {}, huber, normal, scaling);
  opt.set_adaptor(make_adaptor(robot, targets));
  return opt;
}

TEST(VectorOptimizer, DeduplicatesLinksOriginsFirst) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  const VectorOptimizer opt(robot, {}, kPalm3, kTips3, {}, 0.02, 0.004, 1.0);
  // These are slots in computed_link_indices, not link numbers of the robot. The palm is named
  // three times but fills slot 0 once, and the tips follow in slots 1 to 3.
  EXPECT_EQ(opt.origin_link_indices, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(opt.task_link_indices, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(opt.computed_link_indices,
            (std::vector<std::size_t>{robot.link_index.at("palm"), robot.link_index.at("f1_tip"),
                                      robot.link_index.at("f2_tip"), robot.link_index.at("f3_tip")}));
}

TEST(VectorOptimizer, NameUsedAsOriginAndTaskIsEnteredOnce) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  const VectorOptimizer opt(robot, {}, std::vector<std::string>{"f1_tip", "palm"},
                            std::vector<std::string>{"palm", "f1_tip"}, {}, 0.02, 0.004, 1.0);
  // The origins claim slots 0 and 1 in their order, so the tasks, naming the same links in
  // reverse, reuse slots 1 and 0.
  EXPECT_EQ(opt.origin_link_indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(opt.task_link_indices, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(opt.computed_link_indices.size(), 2u);
}

// Cost computed here independently from the robot's link positions.
double expected_cost(const std::vector<Eigen::Vector3d>& origin, const std::vector<Eigen::Vector3d>& task,
                     std::span<const double> ref, double scaling, double delta) {
  double cost = 0.0;
  const double n = static_cast<double>(origin.size());
  for (std::size_t k = 0; k < origin.size(); ++k) {
    const Eigen::Vector3d r = (task[k] - origin[k]) - Eigen::Vector3d(ref[3 * k], ref[3 * k + 1], ref[3 * k + 2]) * scaling;
    const double d = std::sqrt((r.x() * r.x() + r.y() * r.y()) + r.z() * r.z());
    // The loss is quadratic up to delta and linear beyond, and both branches meet there: for delta
    // 0.02, a length of 0.02 gives 0.01 either way, and 0.1 gives 0.09.
    const double loss = d <= delta ? (d * 0.5 * d) / delta : delta * -0.5 + d;
    cost += loss / n;
  }
  return cost;
}

TEST(VectorOptimizer, CostIsMeanSmoothL1OfResidualLengths) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  for (const double delta : {0.02, 0.5}) {
    // The normal weight of 0 leaves only the distance term, which is all expected_cost models.
    VectorOptimizer opt = make_vector(robot, kPalm3, kTips3, delta, 0.0, 1.5);
    const std::vector<double> x = testing::random_vector(opt.opt_dof(), -0.3, 0.8);
    const std::vector<double> ref = testing::random_vector(9, -0.05, 0.1);
    opt.prepare(ref, {}, {});
    const double cost = opt.evaluate(x, {});
    std::vector<double> q = make_qpos(robot.robot_dof(), opt.idx_pin2fixed(), {}, opt.idx_pin2target(),
                                      x, &*opt.data.adaptor);
    const auto origin = testing::positions_at(opt, q, kPalm3);
    const auto task = testing::positions_at(opt, q, kTips3);
    EXPECT_NEAR(cost, expected_cost(origin, task, ref, 1.5, delta), 1e-15) << "delta " << delta;
  }
}

TEST(VectorOptimizer, ScaledHumanVectorEqualToRobotVectorCostsNothing) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  VectorOptimizer opt = make_vector(robot, kPalm3, kTips3, 0.02, 0.004, 2.0);
  const std::vector<double> x = testing::random_vector(opt.opt_dof(), -0.3, 0.8);
  std::vector<double> q = make_qpos(robot.robot_dof(), opt.idx_pin2fixed(), {}, opt.idx_pin2target(), x,
                                    &*opt.data.adaptor);
  const auto palm = testing::positions_at(opt, q, {"palm"});
  const auto tips = testing::positions_at(opt, q, kTips3);
  std::vector<double> ref;
  for (const Eigen::Vector3d& tip : tips) {
    const Eigen::Vector3d v = tip - palm[0];
    // Halved: the scaling factor 2 doubles it back exactly.
    ref.insert(ref.end(), {v.x() / 2.0, v.y() / 2.0, v.z() / 2.0});
  }
  // Passing x as the last argument also makes the term weighted by 0.004 vanish at x, so an exact
  // zero is possible.
  opt.prepare(ref, {}, x);
  // Starting from ones shows that evaluate overwrites the gradient rather than leaving or adding
  // to it.
  std::vector<double> grad(opt.opt_dof(), 1.0);
  EXPECT_EQ(opt.evaluate(x, grad), 0.0);
  for (const double g : grad) EXPECT_EQ(g, 0.0);
}

TEST(VectorOptimizer, VectorFromALinkToItselfAddsTargetLossAndNoGradient) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  VectorOptimizer with_self = make_vector(robot, {"palm", "f1_tip"}, {"f2_tip", "f1_tip"}, 0.02, 0.0);
  VectorOptimizer alone = make_vector(robot, {"palm"}, {"f2_tip"}, 0.02, 0.0);
  const std::vector<double> x = testing::random_vector(with_self.opt_dof(), -0.3, 0.8);
  // The first three numbers are the target shared by both optimizers; the last three, of length
  // 0.1, belong to the self vector.
  const std::vector<double> ref = {0.01, 0.02, 0.1, 0.1, 0.0, 0.0};
  with_self.prepare(ref, {}, {});
  alone.prepare(ref, {}, {});
  std::vector<double> g_self(x.size()), g_alone(x.size());
  const double c_self = with_self.evaluate(x, g_self);
  const double c_alone = alone.evaluate(x, g_alone);
  // Mean over two vectors; the self vector's residual is minus the target, length 0.1.
  EXPECT_DOUBLE_EQ(c_self, c_alone / 2.0 + smooth_l1_loss(0.1, 0.02) / 2.0);
  // Both ends of the self vector move together, so it adds no slope; averaging over two vectors
  // halves the rest.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ(g_self[i], g_alone[i] / 2.0);
}

}  // namespace
}  // namespace vorn
