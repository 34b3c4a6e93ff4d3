// Tests of the shared optimizer machinery: data construction, joint-vector assembly,
// reduced Jacobians, smooth-L1, bounds, adaptor, link positions, start point,
// regularisation and the solve's error and edge paths.
#include "optimizer.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "internal_error.hpp"
#include "optimizer_fixtures.hpp"
#include "position_optimizer.hpp"
#include "test_support.hpp"
#include "vector_optimizer.hpp"

namespace vorn {
namespace {

using testing::hand_urdf;
using testing::make_adaptor;
using testing::make_robot;
using testing::matrices_near;
using testing::non_mimic_joints;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The lookup uses at(), so a joint name missing from the model throws std::out_of_range and fails
// the test there, rather than producing a wrong index. Tests name joints this way and don't depend
// on the order in which the model numbers them.
std::size_t dof(const RobotWrapper& robot, const std::string& name) { return robot.dof_index.at(name); }

// A name listed twice stays two separate targets: opt_dof is 3 although only two distinct joints
// are involved, and both entries resolve to the same DOF index.
TEST(OptimizerData, ResolvesTargetsAndHoldsTheRestAscending) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  const std::vector<std::string> names = {"f2_pip", "f1_mcp", "f2_pip"};
  const OptimizerData data = OptimizerData::create(robot, names);
  EXPECT_EQ(data.idx_pin2target,
            (std::vector<std::size_t>{dof(robot, "f2_pip"), dof(robot, "f1_mcp"), dof(robot, "f2_pip")}));
  EXPECT_EQ(data.opt_dof, 3u);
  // Builds the expected complement by walking the DOFs upwards. The comparison below is
  // order-sensitive, so it checks ascending order as well as membership.
  std::vector<std::size_t> held;
  for (std::size_t i = 0; i < robot.robot_dof(); ++i) {
    if (i != dof(robot, "f2_pip") && i != dof(robot, "f1_mcp")) held.push_back(i);
  }
  EXPECT_EQ(data.idx_pin2fixed, held);
  // Until limits are set, each target entry, the repeated one included, gets the wide default
  // range of -10000 to 10000.
  EXPECT_EQ(data.lower_bounds, std::vector<double>(3, -10000.0));
  EXPECT_EQ(data.upper_bounds, std::vector<double>(3, 10000.0));
  EXPECT_EQ(data.target_joint_names, names);
  EXPECT_FALSE(data.adaptor.has_value());
}

// Lookup is case-sensitive: f1_mcp resolves, then F1_MCP fails, and the message names the entry
// that failed, not the first in the list.
TEST(OptimizerData, UnknownJointIsAnInternalError) {
  const RobotWrapper robot = make_robot(hand_urdf(1));
  try {
    OptimizerData::create(robot, std::vector<std::string>{"f1_mcp", "F1_MCP"});
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "Joint F1_MCP not found in robot");
  }
}

TEST(MakeQpos, HeldThenTargetThenMimic) {
  // Model of 6: targets at 4 and 1, held at 0, 2, 3; 5 mimics 1 (x2 + 0.5).
  const auto adaptor = MimicJointKinematicAdaptor::from_indices({4, 1}, {1}, {5}, {1},
                                                                std::vector<double>{2.0},
                                                                std::vector<double>{0.5});
  // With x = {0.4, 0.1} and targets {4, 1}, slot 4 gets 0.4 and slot 1 gets 0.1. The mimic pass
  // has to run after that, because slot 5 is computed from slot 1: 0.1 * 2 + 0.5 = 0.7.
  const std::vector<std::size_t> fixed = {0, 2, 3};
  const std::vector<std::size_t> target = {4, 1};
  const std::vector<double> x = {0.4, 0.1};
  struct Case {
    std::vector<double> fixed_qpos;
    std::vector<double> expected;
  };
  // Held values are matched to held indices by position. None leaves slots 0, 2 and 3 at zero, a
  // single 7 fills slot 0 only, and of five values the first three go to slots 0, 2 and 3 while 10
  // and 11 are dropped.
  const std::vector<Case> cases = {
      {{}, {0.0, 0.1, 0.0, 0.0, 0.4, 0.7}},
      {{7.0}, {7.0, 0.1, 0.0, 0.0, 0.4, 0.7}},
      {{7.0, 8.0, 9.0, 10.0, 11.0}, {7.0, 0.1, 8.0, 9.0, 0.4, 0.7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_qpos(6, fixed, c.fixed_qpos, target, x, &adaptor), c.expected);
    // The 99 filler shows that the in-place overload clears its output first. A held slot without
    // a given value must come out as 0, not keep what the buffer held from an earlier frame.
    std::vector<double> q(6, 99.0);
    make_qpos(fixed, c.fixed_qpos, target, x, &adaptor, q);
    EXPECT_EQ(q, c.expected);
  }
  // Slot 5 is in neither index list, so without an adaptor nothing writes it and it stays zero.
  std::vector<double> expected_no_mimic = {7.0, 0.1, 0.0, 0.0, 0.4, 0.0};
  EXPECT_EQ(make_qpos(6, fixed, std::vector<double>{7.0}, target, x, nullptr), expected_no_mimic);
}

TEST(MakeQpos, IndexOutsideTheVectorIsAnInternalError) {
  // Index 3 is one past the end of a vector of size 3, whose valid indices are 0 to 2.
  const std::vector<std::size_t> target = {3};
  const std::vector<double> x = {1.0};
  EXPECT_THROW(make_qpos(3, {}, {}, target, x, nullptr), InternalError);
  std::vector<double> q(3);
  // Here the index itself is valid for q, but x has no value to go with it; that mismatch must
  // raise the same error type instead of reading past the end of x.
  const std::vector<double> short_x = {};
  EXPECT_THROW(make_qpos({}, {}, std::vector<std::size_t>{0}, short_x, nullptr, q), InternalError);
}

TEST(TargetJacobian, SelectsColumnsOrFoldsThroughTheAdaptor) {
  Eigen::Matrix3Xd J(3, 4);
  J << 1, 2, 3, 4,  //
      5, 6, 7, 8,   //
      9, 10, 11, 12;
  const std::vector<std::size_t> target = {2, 0};
  // Column i of the result is column target[i] of J, so {2, 0} picks (3, 7, 11) and then (1, 5,
  // 9). Eigen's comma initialiser fills row by row, which is why the values appear interleaved
  // here.
  Eigen::Matrix3Xd expected(3, 2);
  expected << 3, 1, 7, 5, 11, 9;
  EXPECT_TRUE(matrices_near(target_jacobian(Eigen::MatrixXd(J), 2, target, nullptr), expected, 0.0));
  // n_target larger than the list: the extra column stays zero.
  Eigen::Matrix3Xd wide = Eigen::Matrix3Xd::Zero(3, 3);
  wide.leftCols(2) = expected;
  EXPECT_TRUE(matrices_near(target_jacobian(Eigen::MatrixXd(J), 3, target, nullptr), wide, 0.0));
  Eigen::Matrix3Xd out(3, 2);
  // A non-zero filler proves that the output overload overwrites its argument instead of adding to
  // it.
  out.setConstant(5.0);
  target_jacobian(J, target, nullptr, out);
  EXPECT_TRUE(matrices_near(out, expected, 0.0));

  // Joint 3 mimics target joint 0 (DOF 2) with multiplier -2: its column folds onto it.
  const auto adaptor = MimicJointKinematicAdaptor::from_indices({2, 0}, {2}, {3}, {0},
                                                                std::vector<double>{-2.0},
                                                                std::vector<double>{0.0});
  // Folding adds multiplier times the mimic column to the column of its source: 3 + (-2) * 4 = -5
  // in the first row, and likewise -9 and -13 below. The column for joint 0 has no mimic and is
  // unchanged.
  Eigen::Matrix3Xd folded(3, 2);
  folded << 3 - 8, 1, 7 - 16, 5, 11 - 24, 9;
  EXPECT_TRUE(matrices_near(target_jacobian(Eigen::MatrixXd(J), 2, target, &adaptor), folded, 0.0));
  target_jacobian(J, target, &adaptor, out);
  EXPECT_TRUE(matrices_near(out, folded, 0.0));

  // A six-row Jacobian: only the position rows are used.
  Eigen::MatrixXd J6 = Eigen::MatrixXd::Constant(6, 4, 100.0);
  J6.topRows(3) = J;
  EXPECT_TRUE(matrices_near(target_jacobian(J6, 2, target, nullptr), expected, 0.0));
  // J has columns 0 to 3, so index 4 is the first invalid one.
  EXPECT_THROW(target_jacobian(Eigen::MatrixXd(J), 2, std::vector<std::size_t>{4}, nullptr), InternalError);
}

// For |e| <= delta the loss is 0.5 * e * e / delta with slope e / delta; beyond that it is |e| -
// 0.5 * delta with slope +1 or -1. Both give 0.5 * delta and slope 1 at e = delta, so the curve is
// continuous there. With e = 0.04 and delta = 0.02 the linear branch gives 0.04 - 0.01 = 0.03, the
// 1.5 * d in the table.
TEST(SmoothL1, ValuesAndSlopesAtTheBranchPoints) {
  struct Case {
    double e, delta, loss, slope;
  };
  const double d = 0.02;
  const std::vector<Case> cases = {
      {d, d, 0.5 * d, 1.0},                // |e| = delta: quadratic branch
      {-d, d, 0.5 * d, -1.0},
      {2 * d, d, 1.5 * d, 1.0},
      {-3 * d, d, 2.5 * d, -1.0},
      {0.5 * d, d, 0.125 * d, 0.5},
      {0.0, d, 0.0, 0.0},
      {0.3, 1.0, (0.3 * 0.5 * 0.3) / 1.0, 0.3},
      {-0.0, -1.0, 0.5, -1.0},  // negative delta: linear branch, sign of -0 is -1
      {0.5, -1.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(smooth_l1_loss(c.e, c.delta), c.loss) << c.e << " " << c.delta;
    EXPECT_EQ(smooth_l1_slope(c.e, c.delta), c.slope) << c.e << " " << c.delta;
  }
  // The table allows a few units of rounding in the loss. These two compare exactly, which also
  // fixes the order in which each branch evaluates its terms.
  EXPECT_EQ(smooth_l1_loss(d, d), (d * 0.5 * d) / d);
  EXPECT_EQ(smooth_l1_loss(2 * d, d), d * -0.5 + 2 * d);
  // NaN on either side takes the linear branch.
  EXPECT_TRUE(std::isnan(smooth_l1_loss(kNaN, d)));
  EXPECT_TRUE(std::isnan(smooth_l1_slope(kNaN, d)));
  EXPECT_TRUE(std::isnan(smooth_l1_loss(0.1, kNaN)));
  // With a NaN delta the comparison |e| <= delta is false, and the linear slope is just the sign
  // of e, so the result stays finite although the loss above is NaN.
  EXPECT_EQ(smooth_l1_slope(0.1, kNaN), 1.0);
  EXPECT_EQ(smooth_l1_slope(-0.1, kNaN), -1.0);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(smooth_l1_loss(inf, d), inf);
  EXPECT_EQ(smooth_l1_slope(-inf, d), -1.0);
}

// Gives each test its own two-finger robot. make() builds a vector optimizer with the single pair
// palm to f1_tip, so a reference has three values; the tests vary only the list of optimised
// joints. The weight 0.004 is the regularisation toward the last joint values.
class SharedOps : public ::testing::Test {
 protected:
  SharedOps() : robot(make_robot(hand_urdf(2))) {}
  VectorOptimizer make(std::vector<std::string> targets) {
    return VectorOptimizer(robot, targets, std::vector<std::string>{"palm"},
                           std::vector<std::string>{"f1_tip"}, {}, 0.02, 0.004, 1.0);
  }
  RobotWrapper robot;
};

// Limits are assigned by position in the target list and widened by 0.001 on both sides. Two
// limits for three joints leave the third at its default range; a fourth limit for three joints
// has no joint to go to and is dropped.
TEST_F(SharedOps, SetJointLimitWidensAndIgnoresSurplus) {
  VectorOptimizer opt = make({"f1_mcp", "f1_pip", "f2_mcp"});
  opt.set_joint_limit(std::vector<JointLimit>{{-1.0, 1.0}, {0.0, 2.0}});
  // The sums are spelled out rather than written as -1.001 so that the exact comparison uses the
  // same rounding as the widening itself.
  EXPECT_EQ(opt.data.lower_bounds, (std::vector<double>{-1.0 - 0.001, 0.0 - 0.001, -10000.0}));
  EXPECT_EQ(opt.data.upper_bounds, (std::vector<double>{1.0 + 0.001, 2.0 + 0.001, 10000.0}));
  // A second call replaces the earlier bounds; the 0.001 margin is not applied on top of the
  // previous one.
  opt.set_joint_limit(std::vector<JointLimit>{{0.5, 0.6}, {0.1, 0.2}, {0.3, 0.4}, {7.0, 8.0}});
  EXPECT_EQ(opt.data.lower_bounds, (std::vector<double>{0.5 - 0.001, 0.1 - 0.001, 0.3 - 0.001}));
  EXPECT_EQ(opt.data.upper_bounds, (std::vector<double>{0.6 + 0.001, 0.2 + 0.001, 0.4 + 0.001}));
}

TEST_F(SharedOps, SetAdaptorRemovesMimicJointsFromTheHeldOnesInOrder) {
  const std::vector<std::string> targets = {"f1_mcp", "f1_pip", "f2_pip"};
  VectorOptimizer opt = make(targets);
  std::vector<std::size_t> expected;
  for (const std::size_t i : opt.idx_pin2fixed()) {
    if (i != dof(robot, "f1_dip") && i != dof(robot, "f2_dip")) expected.push_back(i);
  }
  // Confirms that both dip joints were held before the adaptor was set; otherwise the check that
  // they are removed would prove nothing.
  ASSERT_EQ(expected.size() + 2, opt.idx_pin2fixed().size());
  opt.set_adaptor(make_adaptor(robot, targets));
  EXPECT_EQ(std::vector<std::size_t>(opt.idx_pin2fixed().begin(), opt.idx_pin2fixed().end()), expected);
  ASSERT_TRUE(opt.data.adaptor.has_value());
  EXPECT_EQ(opt.data.adaptor->idx_pin2mimic().size(), 2u);

  std::vector<double> q(robot.robot_dof(), 0.0);
  q[dof(robot, "f1_pip")] = 1.0;
  // A stale value in a mimic slot must be overwritten from its source: 1.0 * 0.7 + 0.05 = 0.75.
  // f2_dip receives only the offset 0.05, because f2_pip is 0.
  q[dof(robot, "f1_dip")] = 9.0;
  opt.apply_adaptor_forward(q);
  EXPECT_DOUBLE_EQ(q[dof(robot, "f1_dip")], 1.0 * 0.7 + 0.05);
  EXPECT_DOUBLE_EQ(q[dof(robot, "f2_dip")], 0.05);
}

// With an adaptor, 0.25 at a pip joint would give its dip 0.25 * 0.7 + 0.05 = 0.225. Without one,
// the mimic joints must keep the caller's 0.25 like the rest.
TEST_F(SharedOps, WithoutAdaptorForwardChangesNothing) {
  const VectorOptimizer opt = make({"f1_mcp"});
  std::vector<double> q(robot.robot_dof(), 0.25);
  opt.apply_adaptor_forward(q);
  EXPECT_EQ(q, std::vector<double>(robot.robot_dof(), 0.25));
}

TEST_F(SharedOps, NamesComeFromTheModel) {
  const VectorOptimizer opt = make({"f1_mcp"});
  EXPECT_EQ(opt.dof_joint_names(), robot.dof_joint_names());
  std::vector<std::string> links;
  for (const LinkSpec& l : robot.urdf.links) links.push_back(l.name);
  EXPECT_EQ(opt.link_names(), links);
  EXPECT_EQ(opt.link_names().front(), "base");
}

// Bad requests come back as an error value, not as an exception. Positions are returned in the
// order of the requested names, and once an adaptor is set the mimic entries of the given joint
// vector no longer count.
TEST_F(SharedOps, LinkPositionsErrorsAndMimicOverride) {
  const std::vector<std::string> targets = non_mimic_joints(robot);
  VectorOptimizer opt = make(targets);
  const std::size_t n = robot.robot_dof();
  {
    const auto r = opt.link_positions(std::vector<double>(n - 1, 0.0), std::vector<std::string>{"palm"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Expected qpos length " + std::to_string(n) + ", got " + std::to_string(n - 1));
  }
  {
    // One unknown link fails the whole request, even though the two names before it are valid.
    const auto r = opt.link_positions(std::vector<double>(n, 0.0), std::vector<std::string>{"palm", "f1_tip", "wrist"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Link wrist not found");
  }
  EXPECT_TRUE(opt.link_positions(std::vector<double>(n, 0.0), {})->empty());

  std::vector<double> q(n, 0.3);
  // The repeated name must yield the same position twice, one result per requested entry.
  const std::vector<std::string> names = {"f1_tip", "palm", "f1_tip"};
  const auto before = opt.link_positions(q, names);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ((*before)[0], (*before)[2]);
  EXPECT_DOUBLE_EQ((*before)[1][2], 0.01 + 0.3);  // the lift raises the palm
  opt.set_adaptor(make_adaptor(robot, targets));
  const auto mimicked = opt.link_positions(q, names);
  q[dof(robot, "f1_dip")] = -5.0;  // overwritten from f1_pip, no effect
  const auto ignored = opt.link_positions(q, names);
  // 0.3 * 0.7 + 0.05 = 0.26 is what the adaptor derives for f1_dip. An optimizer without adaptor
  // given that value directly must therefore agree with the mimicked result, while the first call,
  // made with f1_dip at 0.3, must differ.
  q[dof(robot, "f1_dip")] = 0.3 * 0.7 + 0.05;
  opt.set_adaptor(make_adaptor(robot, targets));
  VectorOptimizer plain = make(targets);
  const auto direct = plain.link_positions(q, names);
  EXPECT_EQ(*mimicked, *ignored);
  EXPECT_EQ(*mimicked, *direct);
  EXPECT_NE(*mimicked, *before);
}

// After widening, the bounds are [-0.001, 1.001], [0.499, 1.001], [1.999, 1.001] and [-1.001,
// 1.001]. The third pair is inverted on purpose: a start of 1.5 is raised to 1.999 and then cut to
// 1.001, so the upper bound has the last word.
TEST_F(SharedOps, StartPointClampsIntoBounds) {
  VectorOptimizer opt = make({"f1_mcp", "f1_pip", "f2_mcp", "f2_pip"});
  opt.set_joint_limit(std::vector<JointLimit>{{0.0, 1.0}, {0.5, 1.0}, {2.0, 1.0}, {-1.0, 1.0}});
  const std::vector<double> ref = {0.0, 0.0, 0.1};
  struct Case {
    std::vector<double> last, start;
  };
  const std::vector<Case> cases = {
      // NaN -> lower bound; below/above -> nearer bound; lower > upper -> upper bound.
      {{kNaN, 0.7, 1.5, 5.0}, {-0.001, 0.7, 1.001, 1.001}},
      {{0.2, -3.0, 0.0, -0.5}, {0.2, 0.499, 1.001, -0.5}},
      // Another length: zeros, clamped.
      {{0.3, 0.3}, {0.0, 0.499, 1.001, 0.0}},
      {{}, {0.0, 0.499, 1.001, 0.0}},
  };
  for (const Case& c : cases) {
    // prepare() computes the start point from the last joint values and the current bounds, so it
    // has to run again after either changes before start_point() is read.
    opt.prepare(ref, {}, c.last);
    const std::vector<double> start(opt.start_point().begin(), opt.start_point().end());
    EXPECT_EQ(start, c.start);
  }
  // NLopt refuses inverted bounds and leaves the start point, which is then the answer.
  const std::vector<double> last = {0.2, 0.7, 0.0, 0.3};
  opt.prepare(ref, {}, last);
  const std::vector<double> start(opt.start_point().begin(), opt.start_point().end());
  EXPECT_EQ(opt.retarget(ref, {}, last), start);
  // A NaN bound is ignored.
  opt.data.lower_bounds[0] = kNaN;
  opt.data.upper_bounds[1] = kNaN;
  opt.prepare(ref, {}, std::vector<double>{-7.0, 7.0, 1.0, 0.0});
  EXPECT_EQ(opt.start_point()[0], -7.0);
  EXPECT_EQ(opt.start_point()[1], 7.0);
}

TEST_F(SharedOps, RegularisationPullsTowardLastQposAsGiven) {
  const std::vector<std::string> targets = {"f1_mcp", "f1_pip", "f2_mcp"};
  const std::vector<double> ref = {0.01, 0.02, 0.1};
  const std::vector<double> x = {0.3, 0.6, -0.2};
  struct Case {
    std::vector<double> last;
  };
  // The length-2 case falls back to zeros for the start but still pulls toward 0.1, 0.2, 0.
  for (const std::vector<double>& last : {std::vector<double>{0.1, 0.2, 0.4}, std::vector<double>{0.1, 0.2}}) {
    for (const double w : {0.004, 3.0}) {
      // The two optimizers differ in the regularisation weight alone, so the difference between
      // their costs and gradients is exactly the regularisation term.
      VectorOptimizer plain(robot, targets, std::vector<std::string>{"palm"},
                            std::vector<std::string>{"f1_tip"}, {}, 0.02, 0.0, 1.0);
      VectorOptimizer reg(robot, targets, std::vector<std::string>{"palm"},
                          std::vector<std::string>{"f1_tip"}, {}, 0.02, w, 1.0);
      plain.prepare(ref, {}, last);
      reg.prepare(ref, {}, last);
      std::vector<double> g_plain(3), g_reg(3);
      double expected = plain.evaluate(x, g_plain);
      const double cost = reg.evaluate(x, g_reg);
      for (std::size_t i = 0; i < 3; ++i) {
        const double prev = i < last.size() ? last[i] : 0.0;
        const double d = x[i] - prev;
        // The grouping (w * d) * d, the joint-by-joint summation and d * (w + w) below are part of
        // the expectation: the comparisons are exact, and another order could round differently.
        expected += (w * d) * d;
        EXPECT_EQ(g_reg[i], g_plain[i] + d * (w + w)) << i;
      }
      EXPECT_EQ(cost, expected);
    }
  }
  // A NaN weight counts as non-zero and poisons the cost.
  VectorOptimizer nan_weight(robot, targets, std::vector<std::string>{"palm"},
                             std::vector<std::string>{"f1_tip"}, {}, 0.02, kNaN, 1.0);
  // Passing x as the last joint values makes every d zero. NaN * 0 is still NaN, so the cost is
  // poisoned even without any distance to the last pose.
  nan_weight.prepare(ref, {}, x);
  std::vector<double> g(3);
  EXPECT_TRUE(std::isnan(nan_weight.evaluate(x, g)));
  EXPECT_TRUE(std::isnan(g[0]));
}

// With nothing to optimise no evaluation takes place, but a reference of the wrong length must
// still be reported: the pair palm to f1_tip needs three values, and two raise an error.
TEST_F(SharedOps, NoOptimisedJointsReturnsEmptyAfterTheLengthCheck) {
  VectorOptimizer opt = make({});
  EXPECT_TRUE(opt.retarget(std::vector<double>{0.0, 0.0, 0.1}, {}, {}).empty());
  EXPECT_EQ(opt.last_evaluations(), 0u);
  EXPECT_THROW(opt.retarget(std::vector<double>{0.0, 0.0}, {}, {}), InternalError);
}

// set_adaptor accepts the bad index, so the failure first appears while the solver is calling the
// objective. The exception must come out of retarget() with its type and message intact.
TEST_F(SharedOps, InternalErrorInsideTheObjectiveReachesTheCaller) {
  VectorOptimizer opt = make({"f1_mcp", "f1_pip"});
  // A mimic joint beyond the joint vector: forward_qpos fails inside the first evaluation.
  opt.set_adaptor(MimicJointKinematicAdaptor::from_indices({dof(robot, "f1_mcp"), dof(robot, "f1_pip")},
                                                           {dof(robot, "f1_pip")}, {robot.robot_dof() + 3},
                                                           {1}, std::vector<double>{1.0},
                                                           std::vector<double>{0.0}));
  try {
    opt.retarget(std::vector<double>{0.0, 0.0, 0.1}, {}, {});
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), str_cat("Index ", robot.robot_dof() + 3,
                                             " out of range for joint vector of size ", robot.robot_dof()));
  }
  // The evaluation that failed is counted too.
  EXPECT_EQ(opt.last_evaluations(), 1u);
  // The optimizer stays usable once the adaptor is sound again.
  opt.set_adaptor(MimicJointKinematicAdaptor::from_indices(
      {dof(robot, "f1_mcp"), dof(robot, "f1_pip")}, {}, {}, {}, {}, {}));
  EXPECT_EQ(opt.retarget(std::vector<double>{0.0, 0.0, 0.1}, {}, {}).size(), 2u);
}

TEST_F(SharedOps, StoppingSettingsPerMethod) {
  // A target out of reach keeps SLSQP busy; the evaluation limits cap the solves.
  PositionOptimizer pos(robot, non_mimic_joints(robot), std::vector<std::string>{"f1_tip", "f2_tip"}, {},
                        0.02, 0.0);
  VectorOptimizer vec = make(non_mimic_joints(robot));
  // An empty list of last joint values makes each frame start from zeros, so no frame benefits
  // from the previous solution. The counts are read after each solve, so each cap applies to a
  // single call.
  for (int frame = 0; frame < 5; ++frame) {
    // Six coordinates serve both methods: two fingertip positions for the position optimizer, and
    // the first three as the single vector of the other.
    const std::vector<double> far = testing::random_vector(6, -5.0, 5.0);
    pos.retarget(far, {}, {});
    vec.retarget(std::span(far).first(3), {}, {});
    EXPECT_LE(pos.last_evaluations(), 200u);
    EXPECT_LE(vec.last_evaluations(), 500u);
    EXPECT_GE(pos.last_evaluations(), 1u);
  }
}

TEST_F(SharedOps, BoundsHoldTheSolution) {
  VectorOptimizer opt = make(non_mimic_joints(robot));
  std::vector<JointLimit> limits(opt.opt_dof(), JointLimit{0.1, 0.2});
  opt.set_joint_limit(limits);
  // The start of zeros lies outside the limits and is first clamped to 0.099. The solution is held
  // to the widened range of 0.099 to 0.201, not to the limits as given.
  const std::vector<double> x = opt.retarget(std::vector<double>{0.0, 1.0, 0.0}, {}, {});
  for (const double v : x) {
    EXPECT_GE(v, 0.1 - 0.001);
    EXPECT_LE(v, 0.2 + 0.001);
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The shared machinery on its own: no method, only link gradients at a joint vector.
class GradientProbe : public OptimizerBase {
 public:
  GradientProbe(RobotWrapper robot, const std::vector<std::string>& targets, const std::vector<std::size_t>& links)
      : GradientProbe(OptimizerData::create(std::move(robot), targets), links) {}
  // Taking ready-made data lets a test alter the index lists before the gradient plan is built
  // from them. The plan must exist before add_link_gradient is called for a link.
  GradientProbe(OptimizerData data, const std::vector<std::size_t>& links) : OptimizerBase(std::move(data)) {
    plan_gradient_links(links);
  }
  void prepare(std::span<const double>, std::span<const double> fixed_qpos, std::span<const double> last_qpos) override {
    prepare_frame(fixed_qpos, last_qpos);
  }
  double evaluate(std::span<const double>, std::span<double>) override { return 0.0; }
  using OptimizerBase::add_link_gradient;
  using OptimizerBase::compute_kinematics;
};

// What the evaluation frame says a link gradient adds: the whole Jacobian, reduced by
// target_jacobian, every column summed in.
std::vector<double> literal_link_gradient(const GradientProbe& probe, std::size_t link, const Eigen::Vector3d& g,
                                          std::vector<double> grad) {
  const Eigen::Matrix3Xd J = probe.data.robot.compute_single_link_position_jacobian_cached(link);
  const Eigen::Matrix3Xd Jt = target_jacobian(Eigen::MatrixXd(J), probe.data.opt_dof, probe.data.idx_pin2target,
                                              probe.data.adaptor ? &*probe.data.adaptor : nullptr);
  for (std::size_t c = 0; c < grad.size(); ++c) {
    const auto col = static_cast<Eigen::Index>(c);
    // The brackets fix the order of the additions: old value, then x, y and z. Floating-point
    // addition is not associative, and the results are compared bit for bit.
    grad[c] = ((grad[c] + Jt(0, col) * g.x()) + Jt(1, col) * g.y()) + Jt(2, col) * g.z();
  }
  return grad;
}

// Unlike ==, this tells 0.0 from -0.0. Two NaNs count as equal whatever their payload, because
// only their presence matters to the comparison.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) {
      return false;
    }
  }
  return true;
}

// Only the columns a link's path reaches are summed; every other one must come out as the
// full sum would leave it, for zero signs, non-finite link gradients and multipliers alike.
TEST(LinkGradient, OnlyReachedColumnsAreSummedYetEveryBitIsTheFullSums) {
  RobotWrapper robot = testing::make_robot(testing::hand_urdf(2));
  // f1_dip is a mimic joint that is also optimised; f2_pip is the source of f2_dip.
  const std::vector<std::string> targets = {"f2_pip", "lift", "f1_mcp", "f1_pip", "f1_dip", "f2_abd"};
  std::vector<std::size_t> links;
  for (const char* name : {"palm", "f1_mid", "f1_tip", "f2_tip", "f2_base"}) links.push_back(robot.link_index.at(name));
  const MimicJointKinematicAdaptor builder_adaptor = testing::make_adaptor(robot, targets);
  // Same joints as the built adaptor, but the second multiplier is infinite. Infinity times a zero
  // Jacobian entry is NaN, so a mimic joint can affect its source's column even where the link
  // does not depend on it.
  const MimicJointKinematicAdaptor infinite_multiplier = MimicJointKinematicAdaptor::from_indices(
      builder_adaptor.idx_pin2target(), builder_adaptor.idx_pin2source(), builder_adaptor.idx_pin2mimic(),
      builder_adaptor.idx_target2source(), std::vector<double>{0.7, std::numeric_limits<double>::infinity()},
      builder_adaptor.offsets());
  const std::vector<const MimicJointKinematicAdaptor*> adaptors = {nullptr, &builder_adaptor, &infinite_multiplier};
  // The non-finite gradients matter most for skipped columns: 0 * infinity and 0 * NaN are NaN, so
  // a column full of zeros still turns its entry into NaN in the full sum, and leaving it out
  // would lose that.
  const std::vector<Eigen::Vector3d> link_gradients = {
      {0.3, -1.2, 0.05}, {-0.0, 0.0, -0.0}, {kInf, 0.0, 1.0}, {0.5, kNaN, -2.0}, {-kInf, -kInf, 0.0}};
  for (const MimicJointKinematicAdaptor* adaptor : adaptors) {
    GradientProbe probe(robot, targets, links);
    if (adaptor != nullptr) probe.set_adaptor(adaptor->clone());
    probe.prepare({}, testing::random_vector(robot.robot_dof(), -0.5, 0.5), {});
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<double> x = testing::random_vector(targets.size(), -1.0, 1.0);
      if (trial == 3) x.assign(targets.size(), 0.0);  // axis-aligned frames: many signed zeros
      probe.compute_kinematics(x);
      for (const std::size_t link : links) {
        for (const Eigen::Vector3d& g : link_gradients) {
          for (const bool from_zero : {true, false}) {
            // The gradient is added to what grad already holds. Starting from random values shows
            // that earlier contributions survive; starting from zero leaves the bare sum.
            std::vector<double> grad = from_zero ? std::vector<double>(targets.size(), 0.0)
                                                 : testing::random_vector(targets.size(), -1.0, 1.0);
            // Must be computed first, because add_link_gradient changes grad in place.
            const std::vector<double> expected = literal_link_gradient(probe, link, g, grad);
            probe.add_link_gradient(link, g, grad);
            EXPECT_TRUE(same_bits(grad, expected))
                << "adaptor " << (adaptor == nullptr ? 0 : adaptor == &builder_adaptor ? 1 : 2) << " link "
                << robot.urdf.links[link].name << " g " << g.transpose();
          }
        }
      }
    }
  }
}

// The message thrown by `call`, or "" when it throws none.
template <class Call>
std::string internal_error_of(Call&& call) {
  try {
    call();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "";
}

TEST(LinkGradient, ListsTheFoldRefusesRaiseAsTheFoldDoes) {
  RobotWrapper robot = testing::make_robot(testing::hand_urdf(1));
  const std::vector<std::string> targets = {"f1_mcp", "f1_pip"};
  const std::size_t tip = robot.link_index.at("f1_tip");
  const std::size_t n = robot.robot_dof();
  const std::size_t mcp = dof(robot, "f1_mcp");
  const std::size_t pip = dof(robot, "f1_pip");
  const std::size_t dip = dof(robot, "f1_dip");
  const std::vector<double> one = {1.0};
  struct Case {
    const char* what;
    MimicJointKinematicAdaptor adaptor;
  };
  // Each refused by the full fold, so the gradient must raise its error.
  const std::vector<Case> refused = {
      {"source position past the optimised joints", MimicJointKinematicAdaptor::from_indices({mcp, pip}, {pip}, {dip}, {2}, one, one)},
      {"no multiplier", MimicJointKinematicAdaptor::from_indices({mcp, pip}, {pip}, {dip}, {1}, {}, one)},
      {"mimic joint past the Jacobian", MimicJointKinematicAdaptor::from_indices({mcp, pip}, {pip}, {n + 1}, {1}, one, one)},
      {"optimised joint past the Jacobian", MimicJointKinematicAdaptor::from_indices({mcp, n}, {}, {}, {}, {}, {})},
      {"an index past the Jacobian in a column past opt_dof",
       MimicJointKinematicAdaptor::from_indices({mcp, pip, n + 4}, {}, {}, {}, {}, {})},
  };
  for (const Case& c : refused) {
    GradientProbe probe(robot, targets, {tip});
    probe.set_adaptor(c.adaptor.clone());
    probe.prepare({}, {}, {});
    // Kinematics are run on the robot directly. Going through the optimizer would apply the
    // adaptor to the joint vector first, and a bad mimic index would raise an error there, before
    // the gradient is reached.
    probe.data.robot.compute_forward_kinematics(std::vector<double>(n, 0.1));
    // The expected text is taken from the fold itself, so the two error paths are compared with
    // each other and not with a fixed string.
    const std::string expected = internal_error_of([&] {
      target_jacobian(Eigen::MatrixXd(probe.data.robot.compute_single_link_position_jacobian_cached(tip)),
                      targets.size(), probe.data.idx_pin2target, &*probe.data.adaptor);
    });
    // An empty message would mean that the fold accepted the list, and the case would test
    // nothing.
    ASSERT_NE(expected, "") << c.what;
    std::vector<double> grad(targets.size(), 0.0);
    EXPECT_TRUE(testing::throws_internal_error(
        [&] { probe.add_link_gradient(tip, Eigen::Vector3d(1.0, 0.0, 0.0), grad); }, expected))
        << c.what;
  }
  {
    // The fold gives fewer columns than there are optimised joints.
    GradientProbe probe(robot, targets, {tip});
    // The adaptor lists one target while the optimizer has two, so its reduced Jacobian cannot
    // fill the gradient. No kinematics are run here, since the column count alone decides.
    probe.set_adaptor(MimicJointKinematicAdaptor::from_indices({mcp}, {}, {}, {}, {}, {}));
    std::vector<double> grad(targets.size(), 0.0);
    EXPECT_TRUE(testing::throws_internal_error([&] { probe.add_link_gradient(tip, Eigen::Vector3d(1.0, 0.0, 0.0), grad); },
                                               "Reduced Jacobian has 1 columns for 2 optimised joints"));
  }
  {
    // Without adaptor, optimised joints past a short index list have zero columns, no error.
    OptimizerData data = OptimizerData::create(robot, targets);
    // Leaves opt_dof at 2 with a single index. The second column is then zero: a finite link
    // gradient leaves its entry at 0, while the infinite one must turn it into NaN, as in the full
    // sum.
    data.idx_pin2target.pop_back();
    GradientProbe probe(std::move(data), {tip});
    probe.data.robot.compute_forward_kinematics(std::vector<double>(n, 0.1));
    for (const Eigen::Vector3d& g : {Eigen::Vector3d(1.0, -2.0, 0.5), Eigen::Vector3d(kInf, 0.0, 0.0)}) {
      std::vector<double> grad(targets.size(), 0.0);
      const std::vector<double> expected = literal_link_gradient(probe, tip, g, grad);
      probe.add_link_gradient(tip, g, grad);
      EXPECT_TRUE(same_bits(grad, expected)) << g.transpose();
    }
  }
  GradientProbe probe(robot, targets, {tip});
  std::vector<double> grad(targets.size(), 0.0);
  // Only the tip was planned at construction, so asking for link 0 must raise an error instead of
  // adding nothing.
  EXPECT_TRUE(testing::throws_internal_error([&] { probe.add_link_gradient(0, Eigen::Vector3d(1.0, 0.0, 0.0), grad); },
                                             "Link 0 has no gradient plan"));
}

}  // namespace
}  // namespace vorn
