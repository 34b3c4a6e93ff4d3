// Tests of the vector method: link deduplication, targets, cost, gradient and solves.
#include "vector_optimizer.hpp"

#include <cmath>
#include <limits>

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

const std::vector<std::string> kPalm3 = {"palm", "palm", "palm"};
const std::vector<std::string> kTips3 = {"f1_tip", "f2_tip", "f3_tip"};

// The optimizer as build makes it: non-mimic joints optimised, mimic joints adapted.
VectorOptimizer make_vector(const RobotWrapper& robot, std::vector<std::string> origins,
                            std::vector<std::string> tasks, double huber = 0.02,
                            double normal = 0.004, double scaling = 1.0) {
  const std::vector<std::string> targets = non_mimic_joints(robot);
  VectorOptimizer opt(robot, targets, origins, tasks, {}, huber, normal, scaling);
  opt.set_adaptor(make_adaptor(robot, targets));
  return opt;
}

TEST(VectorOptimizer, DeduplicatesLinksOriginsFirst) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  const VectorOptimizer opt(robot, {}, kPalm3, kTips3, {}, 0.02, 0.004, 1.0);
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
  EXPECT_EQ(opt.origin_link_indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(opt.task_link_indices, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(opt.computed_link_indices.size(), 2u);
}

TEST(VectorOptimizer, ConstructionErrorsNameTheLinkBeforeTheJoint) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  struct Case {
    std::vector<std::string> joints, origins, tasks;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"f1_mcp"}, {"palm"}, {"nope"}, "Link nope not found"},
      {{"ghost"}, {"palm"}, {"nope"}, "Link nope not found"},
      {{"ghost"}, {"bad_origin"}, {"bad_task"}, "Link bad_origin not found"},
      {{"f1_mcp", "ghost"}, {"palm"}, {"f1_tip"}, "Joint ghost not found in robot"},
  };
  for (const Case& c : cases) {
    try {
      VectorOptimizer opt(robot, c.joints, c.origins, c.tasks, {}, 0.02, 0.004, 1.0);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Cost computed here independently from the robot's link positions.
double expected_cost(const std::vector<Eigen::Vector3d>& origin, const std::vector<Eigen::Vector3d>& task,
                     std::span<const double> ref, double scaling, double delta) {
  double cost = 0.0;
  const double n = static_cast<double>(origin.size());
  for (std::size_t k = 0; k < origin.size(); ++k) {
    const Eigen::Vector3d r = (task[k] - origin[k]) - Eigen::Vector3d(ref[3 * k], ref[3 * k + 1], ref[3 * k + 2]) * scaling;
    const double d = std::sqrt((r.x() * r.x() + r.y() * r.y()) + r.z() * r.z());
    const double loss = d <= delta ? (d * 0.5 * d) / delta : delta * -0.5 + d;
    cost += loss / n;
  }
  return cost;
}

TEST(VectorOptimizer, CostIsMeanSmoothL1OfResidualLengths) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  for (const double delta : {0.02, 0.5}) {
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
  opt.prepare(ref, {}, x);
  std::vector<double> grad(opt.opt_dof(), 1.0);
  EXPECT_EQ(opt.evaluate(x, grad), 0.0);
  for (const double g : grad) EXPECT_EQ(g, 0.0);
}

TEST(VectorOptimizer, VectorFromALinkToItselfAddsTargetLossAndNoGradient) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  VectorOptimizer with_self = make_vector(robot, {"palm", "f1_tip"}, {"f2_tip", "f1_tip"}, 0.02, 0.0);
  VectorOptimizer alone = make_vector(robot, {"palm"}, {"f2_tip"}, 0.02, 0.0);
  const std::vector<double> x = testing::random_vector(with_self.opt_dof(), -0.3, 0.8);
  const std::vector<double> ref = {0.01, 0.02, 0.1, 0.1, 0.0, 0.0};
  with_self.prepare(ref, {}, {});
  alone.prepare(ref, {}, {});
  std::vector<double> g_self(x.size()), g_alone(x.size());
  const double c_self = with_self.evaluate(x, g_self);
  const double c_alone = alone.evaluate(x, g_alone);
  // Mean over two vectors; the self vector's residual is minus the target, length 0.1.
  EXPECT_DOUBLE_EQ(c_self, c_alone / 2.0 + smooth_l1_loss(0.1, 0.02) / 2.0);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ(g_self[i], g_alone[i] / 2.0);
}

TEST(VectorOptimizer, GradientMatchesFiniteDifferencesWithMimicAndHeldJoints) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  // Hold the lift and finger 2's abduction; the rest (mimic joints excepted) is optimised.
  std::vector<std::string> targets;
  for (const std::string& name : non_mimic_joints(robot)) {
    if (name != "lift" && name != "f2_abd") targets.push_back(name);
  }
  const std::vector<std::string> origins = {"palm", "palm", "palm", "f1_tip", "f2_mid"};
  const std::vector<std::string> tasks = {"f1_tip", "f2_tip", "f3_tip", "f3_tip", "f3_tip"};
  for (const double delta : {0.02, 0.3}) {
    VectorOptimizer opt(robot, targets, origins, tasks, {}, delta, 0.004, 1.2);
    opt.set_adaptor(make_adaptor(robot, targets));
    ASSERT_EQ(opt.idx_pin2fixed().size(), 2u);
    for (int trial = 0; trial < 5; ++trial) {
      const std::vector<double> ref = testing::random_vector(15, -0.08, 0.08);
      const std::vector<double> fixed = testing::random_vector(2, -0.05, 0.3);
      const std::vector<double> last = testing::random_vector(opt.opt_dof(), -0.2, 0.6);
      opt.prepare(ref, fixed, last);
      const std::vector<double> x = testing::random_vector(opt.opt_dof(), -0.3, 1.0);
      EXPECT_TRUE(testing::gradient_matches_fd(opt, x, 1e-6, 1e-7)) << "delta " << delta;
    }
  }
}

TEST(VectorOptimizer, GradientMatchesFiniteDifferencesWithAllJointsOptimised) {
  // Mimic joints among the optimised joints get no column of their own: their value is
  // always rewritten from the source, so only the source's column carries them.
  const RobotWrapper robot = make_robot(hand_urdf(3));
  const std::vector<std::string> all = robot.dof_joint_names();
  VectorOptimizer opt(robot, all, kPalm3, kTips3, {}, 0.02, 0.004, 1.0);
  opt.set_adaptor(make_adaptor(robot, all));
  EXPECT_TRUE(opt.idx_pin2fixed().empty());
  for (int trial = 0; trial < 5; ++trial) {
    opt.prepare(testing::random_vector(9, -0.1, 0.1), {}, testing::random_vector(all.size(), 0.0, 0.5));
    const std::vector<double> x = testing::random_vector(opt.opt_dof(), -0.3, 1.0);
    EXPECT_TRUE(testing::gradient_matches_fd(opt, x, 1e-6, 1e-7));
  }
}

TEST(VectorOptimizer, SolveReachesReachableTargets) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  VectorOptimizer opt = make_vector(robot, kPalm3, kTips3, 0.02, 0.0, 1.0);
  std::vector<JointLimit> limits;
  for (std::size_t i : opt.idx_pin2target()) limits.push_back(robot.joint_limits[i]);
  opt.set_joint_limit(limits);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<double> x_true;
    for (const JointLimit& l : limits) {
      x_true.push_back(testing::random_vector(1, l.first + 0.1 * (l.second - l.first),
                                              l.second - 0.1 * (l.second - l.first))[0]);
    }
    std::vector<double> q = make_qpos(robot.robot_dof(), opt.idx_pin2fixed(), {}, opt.idx_pin2target(),
                                      x_true, &*opt.data.adaptor);
    const auto palm = testing::positions_at(opt, q, {"palm"});
    const auto tips = testing::positions_at(opt, q, kTips3);
    std::vector<double> ref;
    for (const Eigen::Vector3d& tip : tips) {
      const Eigen::Vector3d v = tip - palm[0];
      ref.insert(ref.end(), {v.x(), v.y(), v.z()});
    }
    std::vector<double> start;
    for (const JointLimit& l : limits) start.push_back((l.first + l.second) * 0.5);
    const std::vector<double> x = opt.retarget(ref, {}, start);
    ASSERT_EQ(x.size(), opt.opt_dof());
    EXPECT_GT(opt.last_evaluations(), 1u);
    EXPECT_LE(opt.last_evaluations(), 500u);
    opt.prepare(ref, {}, start);
    EXPECT_LT(opt.evaluate(x, {}), 1e-4);  // ftol_abs 1e-6 stops at about a millimetre
    q = make_qpos(robot.robot_dof(), opt.idx_pin2fixed(), {}, opt.idx_pin2target(), x, &*opt.data.adaptor);
    const auto palm_x = testing::positions_at(opt, q, {"palm"});
    const auto tips_x = testing::positions_at(opt, q, kTips3);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_TRUE(matrices_near(tips_x[k] - palm_x[0], tips[k] - palm[0], 2e-3)) << "tip " << k;
    }
  }
}

TEST(VectorOptimizer, ShortReferenceThrowsAndLongerIsTruncated) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  VectorOptimizer opt = make_vector(robot, kPalm3, kTips3);
  const std::vector<double> ref = {0.0, 0.0, 0.1, 0.02, 0.0, 0.1, -0.02, 0.0, 0.1};
  const std::vector<double> start(opt.opt_dof(), 0.2);
  try {
    opt.retarget(std::span(ref).first(8), {}, start);
    ADD_FAILURE() << "short reference accepted";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected at least 9 reference values, got 8");
  }
  std::vector<double> longer = ref;
  longer.insert(longer.end(), {5.0, 5.0, 5.0, std::nan("")});
  EXPECT_EQ(opt.retarget(ref, {}, start), opt.retarget(longer, {}, start));
}

TEST(VectorOptimizer, NonFiniteReferenceStillReturnsAPoint) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  VectorOptimizer opt = make_vector(robot, kPalm3, kTips3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf, -inf}) {
    const std::vector<double> ref = {bad, 0.0, 0.1, 0.02, 0.0, 0.1, -0.02, 0.0, 0.1};
    const std::vector<double> x = opt.retarget(ref, {}, std::vector<double>(opt.opt_dof(), 0.2));
    EXPECT_EQ(x.size(), opt.opt_dof());
    EXPECT_LE(opt.last_evaluations(), 500u);
  }
}

}  // namespace
}  // namespace vorn
