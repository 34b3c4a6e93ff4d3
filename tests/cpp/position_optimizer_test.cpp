// Tests of the position method: link resolution, per-coordinate cost, gradient, solves.
#include "position_optimizer.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "internal_error.hpp"
#include "optimizer_fixtures.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using testing::hand_urdf;
using testing::make_adaptor;
using testing::make_robot;
using testing::matrices_near;
using testing::non_mimic_joints;

PositionOptimizer make_position(const RobotWrapper& robot, std::vector<std::string> links,
                                double huber = 0.02, double normal = 0.004) {
  const std::vector<std::string> targets = non_mimic_joints(robot);
  PositionOptimizer opt(robot, targets, links, {}, huber, normal);
  opt.set_adaptor(make_adaptor(robot, targets));
  return opt;
}

std::vector<double> full_q(const PositionOptimizer& opt, std::size_t robot_dof, std::span<const double> x,
                           std::span<const double> fixed = {}) {
  return make_qpos(robot_dof, opt.idx_pin2fixed(), fixed, opt.idx_pin2target(), x, &*opt.data.adaptor);
}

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

TEST(PositionOptimizer, ConstructionErrorsNameTheLinkBeforeTheJoint) {
  const RobotWrapper robot = make_robot(hand_urdf(1));
  struct Case {
    std::vector<std::string> joints, links;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"ghost"}, {"f1_tip", "f9_tip", "f8_tip"}, "Link f9_tip not found"},
      {{"ghost"}, {"f1_tip"}, "Joint ghost not found in robot"},
  };
  for (const Case& c : cases) {
    try {
      PositionOptimizer opt(robot, c.joints, c.links, {}, 0.02, 0.004);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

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
        const double loss = std::fabs(e) <= delta ? (e * 0.5 * e) / delta : delta * -0.5 + std::fabs(e);
        expected += loss / 9.0;
      }
    }
    EXPECT_NEAR(cost, expected, 1e-15);
  }
}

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

TEST(PositionOptimizer, GradientMatchesFiniteDifferences) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  const std::vector<std::string> links = {"f1_tip", "f2_tip", "f3_tip", "f2_mid", "f1_tip"};
  std::vector<std::string> held_out = {"lift", "f3_abd"};
  std::vector<std::string> targets;
  for (const std::string& name : non_mimic_joints(robot)) {
    if (std::find(held_out.begin(), held_out.end(), name) == held_out.end()) targets.push_back(name);
  }
  for (const double delta : {0.01, 0.5}) {
    PositionOptimizer opt(robot, targets, links, {}, delta, 0.004);
    opt.set_adaptor(make_adaptor(robot, targets));
    for (int trial = 0; trial < 5; ++trial) {
      opt.prepare(testing::random_vector(15, -0.1, 0.15), testing::random_vector(2, -0.05, 0.3),
                  testing::random_vector(opt.opt_dof(), 0.0, 0.5));
      const std::vector<double> x = testing::random_vector(opt.opt_dof(), -0.3, 1.0);
      EXPECT_TRUE(testing::gradient_matches_fd(opt, x, 1e-6, 1e-7)) << "delta " << delta;
    }
  }
  // All joints optimised, mimic joints included.
  const std::vector<std::string> all = robot.dof_joint_names();
  PositionOptimizer opt(robot, all, links, {}, 0.5, 0.004);
  opt.set_adaptor(make_adaptor(robot, all));
  for (int trial = 0; trial < 3; ++trial) {
    opt.prepare(testing::random_vector(15, -0.1, 0.15), {}, testing::random_vector(all.size(), 0.0, 0.5));
    EXPECT_TRUE(testing::gradient_matches_fd(opt, testing::random_vector(all.size(), -0.3, 1.0), 1e-6, 1e-7));
  }
}

TEST(PositionOptimizer, SolveReachesReachablePointsWithHeldJoints) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  const std::vector<std::string> links = {"f1_tip", "f2_tip"};
  std::vector<std::string> targets;
  for (const std::string& name : non_mimic_joints(robot)) {
    if (name != "lift") targets.push_back(name);
  }
  // A small delta keeps the loss linear near the optimum, so that ftol_abs 1e-5 (a
  // cost change, about 1.7e-3 per centimetre here) means millimetre precision.
  PositionOptimizer opt(robot, targets, links, {}, 0.002, 0.0);
  opt.set_adaptor(make_adaptor(robot, targets));
  std::vector<JointLimit> limits;
  for (const std::string& name : targets) limits.push_back(robot.joint_limits[robot.dof_index.at(name)]);
  opt.set_joint_limit(limits);
  const std::vector<double> lift = {0.05};
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<double> x_true;
    for (const JointLimit& l : limits) {
      const double span = l.second - l.first;
      x_true.push_back(testing::random_vector(1, l.first + 0.2 * span, l.second - 0.2 * span)[0]);
    }
    const auto p_true = testing::positions_at(opt, full_q(opt, robot.robot_dof(), x_true, lift), links);
    std::vector<double> ref;
    for (const Eigen::Vector3d& p : p_true) ref.insert(ref.end(), {p.x(), p.y(), p.z()});
    std::vector<double> start;
    for (const JointLimit& l : limits) start.push_back((l.first + l.second) * 0.5);
    const std::vector<double> x = opt.retarget(ref, lift, start);
    EXPECT_LE(opt.last_evaluations(), 200u);
    const auto p = testing::positions_at(opt, full_q(opt, robot.robot_dof(), x, lift), links);
    for (std::size_t i = 0; i < links.size(); ++i) {
      EXPECT_TRUE(matrices_near(p[i], p_true[i], 3e-3)) << links[i];
    }
    opt.prepare(ref, lift, start);
    EXPECT_LT(opt.evaluate(x, {}), 0.1 * opt.evaluate(start, {}));
  }
}

TEST(PositionOptimizer, ShortReferenceThrowsAndLongerIsTruncated) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  PositionOptimizer opt = make_position(robot, {"f1_tip", "f1_tip"});
  const std::vector<double> ref = {0.0, 0.0, 0.1, 0.01, 0.0, 0.12};
  const std::vector<double> start(opt.opt_dof(), 0.2);
  try {
    opt.retarget(std::span(ref).first(5), {}, start);
    ADD_FAILURE() << "short reference accepted";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected at least 6 reference values, got 5");
  }
  std::vector<double> longer = ref;
  longer.insert(longer.end(), {9.0, std::nan("")});
  EXPECT_EQ(opt.retarget(ref, {}, start), opt.retarget(longer, {}, start));
  const std::vector<double> nan_ref = {std::nan(""), 0.0, 0.1, 0.01, 0.0, 0.12};
  EXPECT_EQ(opt.retarget(nan_ref, {}, start).size(), opt.opt_dof());
}

}  // namespace
}  // namespace vorn
