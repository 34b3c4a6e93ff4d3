// Tests of the position method: link resolution, per-coordinate cost and its slopes.
#include "position_optimizer.hpp"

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

// The adaptor has to be installed here because full_q dereferences it without a check. The same
// target list goes to both the optimizer and the adaptor, so their indices agree.
PositionOptimizer make_position(const RobotWrapper& robot, std::vector<std::string> links,
                                double huber = 0.02, double normal = 0.004) {
  const std::vector<std::string> targets = non_mimic_joints(robot);
  PositionOptimizer opt(robot, targets, links, {}, huber, normal);
  opt.set_adaptor(make_adaptor(robot, targets));
  return opt;
}

// Expands the optimised values x, which leave out mimic joints, to a vector over all joints of the
// model, so that link positions can be computed independently of evaluate.
std::vector<double> full_q(const PositionOptimizer& opt, std::size_t robot_dof, std::span<const double> x,
                           std::span<const double> fixed = {}) {
  return make_qpos(robot_dof, opt.idx_pin2fixed(), fixed, opt.idx_pin2target(), x, &*opt.data.adaptor);
}

// A repeated name keeps its own entry, so index i of the resolved list still matches target point
// i.
TEST(PositionOptimizer, ResolvesLinksInOrderWithRepeats) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  const PositionOptimizer opt(robot, {}, std::vector<std::string>{"f2_tip", "f1_tip", "f2_tip"}, {}, 0.02,
                              0.004);
  EXPECT_EQ(opt.target_link_indices,
            (std::vector<std::size_t>{robot.link_index.at("f2_tip"), robot.link_index.at("f1_tip"),
                                      robot.link_index.at("f2_tip")}));
  EXPECT_EQ(opt.huber_delta, 0.02);
  EXPECT_EQ(opt.normal_delta, 0.004);
}

// Three links give nine coordinates, and f1_tip counts twice, each time against its own target.
TEST(PositionOptimizer, CostIsMeanOverAllCoordinatesOfRepeatedLinks) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  const std::vector<std::string> links = {"f1_tip", "f2_mid", "f1_tip"};
  for (const double delta : {0.01, 0.2}) {
    PositionOptimizer opt = make_position(robot, links, delta, 0.0);
    const std::vector<double> x = testing::random_vector(opt.opt_dof(), -0.3, 0.8);
    const std::vector<double> ref = testing::random_vector(9, -0.1, 0.15);
    opt.prepare(ref, {}, {});
    const double cost = opt.evaluate(x, {});
    const auto p = testing::positions_at(opt, full_q(opt, robot.robot_dof(), x), links);
    double expected = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      for (int c = 0; c < 3; ++c) {
        const double e = p[i][c] - ref[3 * i + static_cast<std::size_t>(c)];
        // Both branches meet at |e| = delta with the value delta / 2. With delta 0.2, an error of
        // 0.1 costs 0.025 and an error of 0.3 costs 0.3 - 0.1 = 0.2.
        const double loss = std::fabs(e) <= delta ? (e * 0.5 * e) / delta : delta * -0.5 + std::fabs(e);
        expected += loss / 9.0;
      }
    }
    EXPECT_NEAR(cost, expected, 1e-15);
  }
}

// normal_delta keeps its default of 0.004 here, so the total must vanish with that weight in force
// when the third argument of prepare equals the evaluated point.
TEST(PositionOptimizer, TargetsAtCurrentPositionsCostNothing) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  const std::vector<std::string> links = {"f1_tip", "f2_tip"};
  PositionOptimizer opt = make_position(robot, links);
  const std::vector<double> x = testing::random_vector(opt.opt_dof(), -0.3, 0.8);
  std::vector<double> ref;
  for (const Eigen::Vector3d& p : testing::positions_at(opt, full_q(opt, robot.robot_dof(), x), links)) {
    ref.insert(ref.end(), {p.x(), p.y(), p.z()});
  }
  opt.prepare(ref, {}, x);
  // Filled with ones so that a gradient evaluate failed to write would not pass as zero.
  std::vector<double> grad(x.size(), 1.0);
  EXPECT_EQ(opt.evaluate(x, grad), 0.0);
  for (const double g : grad) EXPECT_EQ(g, 0.0);
}

TEST(PositionOptimizer, SlopeOfEachCoordinateEntersTheGradient) {
  // One prismatic joint moving the palm along z: the gradient is the z slope over D.
  const RobotWrapper robot = make_robot(hand_urdf(1));
  PositionOptimizer opt(robot, std::vector<std::string>{"lift"}, std::vector<std::string>{"palm"}, {}, 0.02, 0.0);
  const std::vector<double> x = {0.0};  // palm at (0, 0, 0.01)
  struct Case {
    double target_z, grad;
  };
  // The slope is difference / delta inside the quadratic branch and the sign of the difference
  // outside it, divided by the three coordinates. The last row gives 0.005 / 0.02 = 0.25, then
  // 0.25 / 3.
  const std::vector<Case> cases = {
      {0.01 - 0.02, 1.0 / 3.0},  // difference exactly delta: quadratic branch, slope 1
      {0.01 + 0.5, -1.0 / 3.0},  // linear branch
      {0.01 - 0.005, (0.005 / 0.02) / 3.0},
  };
  for (const Case& c : cases) {
    opt.prepare(std::vector<double>{0.0, 0.0, c.target_z}, {}, {});
    std::vector<double> grad(1);
    opt.evaluate(x, grad);
    EXPECT_NEAR(grad[0], c.grad, 1e-12) << c.target_z;
  }
}

}  // namespace
}  // namespace vorn
