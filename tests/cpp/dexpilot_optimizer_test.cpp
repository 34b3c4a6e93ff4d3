// Tests of the DexPilot method: construction lists, projection with hysteresis, finger
// pairs, weights and targets.
#include "dexpilot_optimizer.hpp"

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
using testing::non_mimic_joints;

// Names count from 1, so tips(3) gives f1_tip, f2_tip and f3_tip; finger 1, the thumb in these
// tests, comes first.
std::vector<std::string> tips(int n) {
  std::vector<std::string> names;
  for (int f = 1; f <= n; ++f) names.push_back(str_cat("f", f, "_tip"));
  return names;
}

// As build makes it: huber 0.03, eta1 1e-4, eta2 0.03; project 0.03, escape 0.05 by default.
DexPilotOptimizer make_dexpilot(const RobotWrapper& robot, int n, double project = 0.03,
                                double escape = 0.05, double normal = 0.004, double scaling = 1.0) {
  const std::vector<std::string> targets = non_mimic_joints(robot);
  DexPilotOptimizer opt(robot, targets, tips(n), "palm", std::nullopt, 0.03, normal, project, escape,
                        1e-4, 0.03, scaling);
  opt.set_adaptor(make_adaptor(robot, targets));
  return opt;
}

// Fingertip pairs come first, then one wrist vector per finger: 3 + 3 = 6 for three fingers, 10 +
// 5 = 15 for five.
std::size_t vectors(std::size_t n) { return n * (n - 1) / 2 + n; }

// Human vectors along x with the given lengths for the first entries, 0.1 for the rest.
std::vector<double> ref_along_x(std::size_t n, std::vector<double> lengths) {
  std::vector<double> ref;
  for (std::size_t k = 0; k < vectors(n); ++k) {
    // With y and z zero, the length of a vector is its x. The filler 0.1 lies above the default
    // escape distance 0.05, so a pair without a given length ends the frame unprojected.
    ref.insert(ref.end(), {k < lengths.size() ? lengths[k] : 0.1, 0.0, 0.0});
  }
  return ref;
}

TEST(DexPilotOptimizer, VectorsAndDeduplicatedLinksForThreeFingers) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  const DexPilotOptimizer opt = make_dexpilot(robot, 3);
  // Pairs (1,2), (1,3), (2,3), then wrist->1, 2, 3; list: tip2, tip3, palm, tip1.
  EXPECT_EQ(opt.origin_link_indices, (std::vector<std::size_t>{0, 1, 1, 2, 2, 2}));
  // A pair runs from the later finger to the earlier one: pair (1,2) has origin 0 (tip2) and task
  // 3 (tip1). The link list holds the origins in order of first use, then task links not yet
  // listed, which is why tip1 comes last.
  EXPECT_EQ(opt.task_link_indices, (std::vector<std::size_t>{3, 3, 0, 3, 0, 1}));
  EXPECT_EQ(opt.computed_link_indices,
            (std::vector<std::size_t>{robot.link_index.at("f2_tip"), robot.link_index.at("f3_tip"),
                                      robot.link_index.at("palm"), robot.link_index.at("f1_tip")}));
  EXPECT_EQ(opt.projected, std::vector<bool>(3, false));
  // Projection covers the three pairs and not the wrist vectors. The two thumb pairs get eta1
  // (1e-4), the finger pair eta2 (0.03).
  EXPECT_EQ(opt.projected_lengths, (std::vector<double>{1e-4, 1e-4, 0.03}));
  EXPECT_EQ(opt.num_fingers, 3u);
}

TEST(DexPilotOptimizer, ThumbPairTablesForFiveFingers) {
  const RobotWrapper robot = make_robot(hand_urdf(5));
  const DexPilotOptimizer opt = make_dexpilot(robot, 5);
  // Finger pairs (2,3), (2,4), (2,5), (3,4), (3,5), (4,5).
  EXPECT_EQ(opt.upper_thumb_pair, (std::vector<std::size_t>{1, 2, 3, 2, 3, 3}));
  EXPECT_EQ(opt.lower_thumb_pair, (std::vector<std::size_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(opt.projected_lengths, (std::vector<double>{1e-4, 1e-4, 1e-4, 1e-4, 0.03, 0.03, 0.03, 0.03, 0.03, 0.03}));
  EXPECT_EQ(opt.origin_link_indices.size(), 15u);
}

TEST(DexPilotOptimizer, WristAlsoAFingertipIsListedOnce) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  DexPilotOptimizer opt(robot, non_mimic_joints(robot), std::vector<std::string>{"f1_tip", "palm"}, "palm",
                        std::nullopt, 0.03, 0.004, 0.03, 0.05, 1e-4, 0.03, 1.0);
  // Vectors: palm->f1_tip (pair), palm->f1_tip, palm->palm (wrist vectors).
  EXPECT_EQ(opt.computed_link_indices,
            (std::vector<std::size_t>{robot.link_index.at("palm"), robot.link_index.at("f1_tip")}));
  EXPECT_EQ(opt.origin_link_indices, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(opt.task_link_indices, (std::vector<std::size_t>{1, 1, 0}));
  opt.set_adaptor(make_adaptor(robot, non_mimic_joints(robot)));
  for (int trial = 0; trial < 3; ++trial) {
    // Two tips give three vectors, hence 9 reference numbers. The targets have to be prepared
    // before the gradient is compared; palm->palm stays a zero vector whatever the joints are, so
    // the check covers that case too.
    opt.prepare(testing::random_vector(9, -0.1, 0.1), {}, testing::random_vector(opt.opt_dof(), 0.0, 0.5));
    EXPECT_TRUE(testing::gradient_matches_fd(opt, testing::random_vector(opt.opt_dof(), -0.3, 1.0), 1e-6, 1e-7));
  }
}

TEST(DexPilotOptimizer, ThumbPairHysteresis) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  DexPilotOptimizer opt = make_dexpilot(robot, 2);
  // 0.04 lies between project 0.03 and escape 0.05 and keeps the previous state: unprojected at
  // first, projected after 0.02, unprojected again after 0.06.
  const std::vector<double> distances = {0.04, 0.02, 0.04, 0.06, 0.04};
  const std::vector<bool> expected = {false, true, true, false, false};
  for (std::size_t f = 0; f < distances.size(); ++f) {
    opt.prepare(ref_along_x(2, {distances[f]}), {}, {});
    EXPECT_EQ(opt.projected[0], expected[f]) << "frame " << f;
  }
}

TEST(DexPilotOptimizer, ProjectionThresholdsAreStrict) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  const double nan = std::nan("");
  struct Case {
    double project, escape;
    std::vector<double> distances;
    std::vector<bool> states;
  };
  // 0.375 and 0.5 are exact lengths: sqrt(d * d) == d.
  const std::vector<Case> cases = {
      {0.375, 0.5, {0.375, 0.25, 0.5, 0.625}, {false, true, true, false}},
      {0.375, 0.5, {0.25, nan, 0.625, nan}, {true, true, false, false}},
      // project > escape: in between stays unprojected.
      {0.5, 0.375, {0.4375, 0.25, 0.4375}, {false, true, false}},
  };
  for (const Case& c : cases) {
    // Projection state carries over from frame to frame, so each case starts with a new optimizer
    // and keeps it for its whole sequence.
    DexPilotOptimizer opt = make_dexpilot(robot, 2, c.project, c.escape);
    for (std::size_t f = 0; f < c.distances.size(); ++f) {
      opt.prepare(ref_along_x(2, {c.distances[f]}), {}, {});
      EXPECT_EQ(opt.projected[0], c.states[f]) << "frame " << f << " project " << c.project;
    }
  }
}

TEST(DexPilotOptimizer, FingerPairsFollowBothThumbPairsOfThisFrame) {
  const RobotWrapper robot = make_robot(hand_urdf(5));
  DexPilotOptimizer opt = make_dexpilot(robot, 5);
  // Pair 4 is (tip_2, tip_3); its thumb pairs are 0 and 1.
  struct Frame {
    std::vector<double> lengths;  // pairs 0..4
    bool pair4;
  };
  // The frames run in order on one optimizer. Pair 4 needs both thumb pairs projected after this
  // frame's update and its own length at most 0.03: the limit itself passes, 0.0300001 and NaN do
  // not.
  const std::vector<Frame> frames = {
      {{0.01, 0.01, 0.1, 0.1, 0.03}, true},     // both thumbs projected, 0.03 allowed
      {{0.04, 0.04, 0.1, 0.1, 0.01}, true},     // thumbs stay projected (hysteresis) ...
      {{0.04, 0.06, 0.1, 0.1, 0.01}, false},    // ... until pair 1 escapes
      {{0.01, 0.04, 0.1, 0.1, 0.01}, false},    // pair 1 still unprojected
      {{0.04, 0.02, 0.1, 0.1, 0.0300001}, false},
      {{0.04, 0.02, 0.1, 0.1, std::nan("")}, false},
  };
  const std::vector<std::vector<bool>> thumbs = {
      {true, true}, {true, true}, {true, false}, {true, false}, {true, true}, {true, true}};
  for (std::size_t f = 0; f < frames.size(); ++f) {
    opt.prepare(ref_along_x(5, frames[f].lengths), {}, {});
    EXPECT_EQ(opt.projected[0], thumbs[f][0]) << "frame " << f;
    EXPECT_EQ(opt.projected[1], thumbs[f][1]) << "frame " << f;
    EXPECT_EQ(opt.projected[4], frames[f].pair4) << "frame " << f;
    // Pairs 2 and 3 (thumb with tips 4 and 5) are never close here.
    EXPECT_FALSE(opt.projected[2] || opt.projected[3]);
  }
}

TEST(DexPilotOptimizer, CostUsesWeightsAndProjectedTargets) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  const double scaling = 1.3;
  // The normal argument is 0 here, because the expected cost below sums the vector terms and
  // nothing else.
  DexPilotOptimizer opt = make_dexpilot(robot, 3, 0.03, 0.05, 0.0, scaling);
  // Pairs 0 and 1 projected (thumb pairs), pair 2 (finger pair, 0.025) projected;
  // pair 1's human vector is zero, so its target is zero.
  const std::vector<double> ref = {0.006, -0.008, 0.0,  0.0, 0.0, 0.0,     0.0, 0.015, 0.02,
                                   0.03,  0.02,   0.1,  0.01, 0.05, 0.09,  -0.02, 0.0, 0.11};
  opt.prepare(ref, {}, {});
  // Pair 0 has length 0.01 and pair 2 has 0.025. The weights and lengths below hold only in this
  // state, so the test stops if it differs.
  ASSERT_EQ(opt.projected, (std::vector<bool>{true, true, true}));
  const std::vector<double> x = testing::random_vector(opt.opt_dof(), -0.3, 0.8);
  const double cost = opt.evaluate(x, {});

  const std::vector<double> q =
      make_qpos(robot.robot_dof(), opt.idx_pin2fixed(), {}, opt.idx_pin2target(), x, &*opt.data.adaptor);
  const auto p = testing::positions_at(opt, q, {"f1_tip", "f2_tip", "f3_tip", "palm"});
  // Same order and direction as the optimizer's vectors, task minus origin: entry 0 is tip1 -
  // tip2, entry 3 is tip1 - palm.
  const std::vector<Eigen::Vector3d> robot_vectors = {p[0] - p[1], p[0] - p[2], p[1] - p[2],
                                                      p[0] - p[3], p[1] - p[3], p[2] - p[3]};
  const std::vector<double> weights = {200.0, 200.0, 400.0, 6.0, 6.0, 6.0};
  const std::vector<double> lengths = {1e-4, 1e-4, 0.03};
  double expected = 0.0;
  for (std::size_t k = 0; k < 6; ++k) {
    const Eigen::Vector3d h(ref[3 * k], ref[3 * k + 1], ref[3 * k + 2]);
    // A projected pair keeps the human direction but takes the fixed length, without scaling; the
    // 1e-6 avoids dividing by zero for pair 1. Wrist vectors are scaled: (0.03, 0.02, 0.1) becomes
    // (0.039, 0.026, 0.13).
    const Eigen::Vector3d t = k < 3 ? Eigen::Vector3d(h / (h.norm() + 1e-6) * lengths[k]) : Eigen::Vector3d(h * scaling);
    const double e = (robot_vectors[k] - t).norm();
    expected += weights[k] * smooth_l1_loss(e, 0.03) / 6.0;
  }
  EXPECT_NEAR(cost, expected, 1e-14);

  // Unprojected, the same vectors all weigh 1 (pairs) and 6 (wrist), targets scaled.
  std::vector<double> far = ref;
  // The first nine numbers are the three pairs. Lengths 0.01 and 0.025 become 0.1 and 0.25, past
  // escape 0.05; pair 1 would stay zero and projected, so it is set separately.
  for (std::size_t i = 0; i < 9; ++i) far[i] *= 10.0;
  far[3] = 0.1;  // pair 1 away from zero
  opt.prepare(far, {}, {});
  ASSERT_EQ(opt.projected, (std::vector<bool>{false, false, false}));
  expected = 0.0;
  for (std::size_t k = 0; k < 6; ++k) {
    const Eigen::Vector3d h(far[3 * k], far[3 * k + 1], far[3 * k + 2]);
    expected += (k < 3 ? 1.0 : 6.0) * smooth_l1_loss((robot_vectors[k] - h * scaling).norm(), 0.03) / 6.0;
  }
  EXPECT_NEAR(opt.evaluate(x, {}), expected, 1e-14);
}

TEST(DexPilotOptimizer, ShortReferenceLeavesProjectionUntouched) {
  const RobotWrapper robot = make_robot(hand_urdf(3));
  DexPilotOptimizer opt = make_dexpilot(robot, 3);
  opt.retarget(ref_along_x(3, {0.01, 0.01, 0.02}), {}, {});
  ASSERT_EQ(opt.projected, (std::vector<bool>{true, true, true}));
  const std::vector<double> escape = ref_along_x(3, {0.2, 0.2, 0.2});
  // Three fingers need 18 numbers. With 17 the call must throw before it updates the projection,
  // although these lengths would release the pairs.
  EXPECT_THROW(opt.retarget(std::span(escape).first(17), {}, {}), InternalError);
  EXPECT_EQ(opt.projected, (std::vector<bool>{true, true, true}));
  std::vector<double> longer = escape;
  longer.insert(longer.end(), {0.0, 0.0, 0.0});
  const std::vector<double> start(opt.opt_dof(), 0.3);
  const std::vector<double> a = opt.retarget(longer, {}, start);
  EXPECT_EQ(opt.projected, (std::vector<bool>{false, false, false}));
  // Numbers past the 18th are ignored: from the same start, 21 numbers give exactly the same
  // joints as 18.
  EXPECT_EQ(a, opt.retarget(escape, {}, start));
}

TEST(DexPilotOptimizer, NonFiniteDistanceKeepsTheProjection) {
  const RobotWrapper robot = make_robot(hand_urdf(2));
  DexPilotOptimizer opt = make_dexpilot(robot, 2);
  std::vector<double> ref = ref_along_x(2, {0.02});
  opt.retarget(ref, {}, {});
  // Index 0 is the x of the thumb pair, so its distance is NaN; index 4 is the y of the first
  // wrist vector. The call must still return a full-size result.
  ref[0] = std::nan("");
  ref[4] = std::numeric_limits<double>::infinity();
  const std::vector<double> x = opt.retarget(ref, {}, {});
  EXPECT_EQ(x.size(), opt.opt_dof());
  EXPECT_TRUE(opt.projected[0]);  // a NaN distance changes nothing
}

}  // namespace
}  // namespace vorn
