// Tests of the sequential retargeter and the low-pass filter.
#include "seq_retarget.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "filter.hpp"
#include "internal_error.hpp"
#include "optimizer_fixtures.hpp"
#include "test_support.hpp"
#include "vector_optimizer.hpp"

namespace vorn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stand-in optimizer over a model of 5 joints: targets at DOF 3 and 0, held at 1 and 4,
// joint 2 mimics DOF 0 (x2 + 1). It records what it is given and returns `answer`.
class FakeOptimizer final : public Optimizer {
 public:
  // The inputs are copied because the spans may refer to buffers that are gone when the test looks
  // at them.
  std::vector<double> retarget(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override {
    // Gives the tests a frame that fails inside the optimizer. It throws before anything is
    // recorded, so the seen values still describe the last good frame.
    if (ref_value.empty()) raise_internal("empty frame");
    seen_ref.assign(ref_value.begin(), ref_value.end());
    seen_fixed.assign(fixed_qpos.begin(), fixed_qpos.end());
    seen_start.assign(last_qpos.begin(), last_qpos.end());
    ++calls;
    return answer;
  }
  std::size_t opt_dof() const override { return 2; }
  std::span<const std::size_t> idx_pin2target() const override { return target; }
  std::span<const std::size_t> idx_pin2fixed() const override { return fixed; }
  void set_joint_limit(std::span<const JointLimit>) override {}
  void set_adaptor(MimicJointKinematicAdaptor) override {}
  // Reads joint 0, so the target values must already be in place when this runs. With joint 0 at
  // 0.25, joint 2 becomes 1.5.
  void apply_adaptor_forward(std::span<double> qpos) const override { qpos[2] = qpos[0] * 2.0 + 1.0; }
  std::vector<std::string> dof_joint_names() const override { return names; }
  // Follows the name list, so a test can widen the model by adding a name.
  std::size_t robot_dof() const override { return names.size(); }
  std::vector<std::string> link_names() const override { return {}; }
  Result<std::vector<Point3>> link_positions(std::span<const double>, std::span<const std::string>) override {
    return fail("unused");
  }

  std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  // Deliberately not in ascending order: answer[0] belongs to joint 3 and answer[1] to joint 0, so
  // code that ignores the index map produces a visibly wrong vector.
  std::vector<std::size_t> target = {3, 0};
  // Held values are consumed in this order: the first goes to joint 1, the second to joint 4.
  std::vector<std::size_t> fixed = {1, 4};
  // Binary fractions, so sums and products stay exact and the tests can compare doubles with
  // EXPECT_EQ.
  std::vector<double> answer = {0.5, 0.25};
  std::vector<double> seen_ref, seen_fixed, seen_start;
  int calls = 0;
};

// A retargeter over a FakeOptimizer. The limits are in target order, not joint order: the first
// pair is for joint 3, the second for joint 0. The defaults have midpoints 0.5 and -0.5.
struct Fixture {
  explicit Fixture(std::optional<LPFilter> filter = std::nullopt,
                   std::vector<JointLimit> limits = {{0.0, 1.0}, {-1.0, 0.0}}) {
    auto owned = std::make_unique<FakeOptimizer>();
    // Taken before the move, since `owned` is null afterwards.
    fake = owned.get();
    seq = std::make_unique<SeqRetargeting>(std::move(owned), true, std::move(filter), std::move(limits));
  }
  // Does not own the optimizer. It is valid only while seq still holds the one built here; once a
  // test replaces or resets seq->optimizer, it must not be used.
  FakeOptimizer* fake;
  std::unique_ptr<SeqRetargeting> seq;
};

const std::vector<double> kRef = {0.1, 0.2, 0.3};

// The first input becomes the state and is returned as is. Later inputs move the state by alpha
// times the difference: from 1.0 towards 3.0 with alpha 0.25 gives 1.5.
TEST(LPFilter, FirstInputPrimesThenBlends) {
  LPFilter f{0.25, std::nullopt, false};
  EXPECT_EQ(f.next(std::vector<double>{1.0, 2.0}), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(f.is_init);
  // Written with the same operations in the same order as the filter, because exact equality would
  // fail on a form that rounds differently, such as a weighted sum.
  const double y0 = (3.0 - 1.0) * 0.25 + 1.0;
  const double y1 = (0.1 - 2.0) * 0.25 + 2.0;
  EXPECT_EQ(f.next(std::vector<double>{3.0, 0.1}), (std::vector<double>{y0, y1}));
  // Longer input: extra values ignored; the state keeps its length.
  EXPECT_EQ(f.next(std::vector<double>{y0, y1, 9.0}), (std::vector<double>{y0, y1}));
  // An input shorter than the state is refused before the state is touched, which the next check
  // confirms.
  EXPECT_THROW(f.next(std::vector<double>{1.0}), InternalError);
  EXPECT_EQ(*f.y, (std::vector<double>{y0, y1}));
}

TEST(LPFilter, AlphaZeroHoldsAndAlphaOneFollows) {
  LPFilter hold{0.0, std::nullopt, false};
  LPFilter follow{1.0, std::nullopt, false};
  hold.next(std::vector<double>{0.3});
  follow.next(std::vector<double>{0.3});
  for (const double x : {0.7, -2.0, 5.5}) {
    // Exact, because the difference times 0 adds nothing to the state. With alpha 1, subtracting
    // and adding back can round, so the other check needs a tolerance.
    EXPECT_EQ(hold.next(std::vector<double>{x}), std::vector<double>{0.3});
    EXPECT_NEAR(follow.next(std::vector<double>{x})[0], x, 1e-15);
  }
}

// The first input fixes the length of the state. An empty one fixes it at zero, so later values
// are all treated as extra and dropped.
TEST(LPFilter, EmptyFirstInputGivesEmptyOutputs) {
  LPFilter f{0.5, std::nullopt, false};
  EXPECT_TRUE(f.next({}).empty());
  EXPECT_TRUE(f.next(std::vector<double>{1.0, 2.0}).empty());
}

TEST(SeqRetargeting, StartsAtMidpointsAndAssemblesTheJointVector) {
  Fixture f;
  // The start point exists before any frame: the middle of each target's limits.
  EXPECT_EQ(f.seq->last_qpos, (std::vector<double>{0.5, -0.5}));
  struct Case {
    std::vector<double> fixed_qpos, qpos;
  };
  // targets 3 <- 0.5, 0 <- 0.25; held 1, 4; mimic 2 = 0.25 * 2 + 1.
  const std::vector<Case> cases = {
      {{}, {0.25, 0.0, 1.5, 0.5, 0.0}},
      {{7.0}, {0.25, 7.0, 1.5, 0.5, 0.0}},
      {{7.0, 8.0, 9.0}, {0.25, 7.0, 1.5, 0.5, 8.0}},
  };
  // Missing held values become 0 and surplus ones are ignored: with {7, 8, 9}, joint 1 gets 7,
  // joint 4 gets 8 and the 9 goes nowhere. The optimizer still receives the list exactly as the
  // caller passed it.
  for (const Case& c : cases) {
    EXPECT_EQ(f.seq->retarget(kRef, c.fixed_qpos), c.qpos);
    EXPECT_EQ(f.fake->seen_ref, kRef);
    EXPECT_EQ(f.fake->seen_fixed, c.fixed_qpos);
    // The answer is stored without clamping: 0.25 is above the second target's upper limit of 0
    // and is kept.
    EXPECT_EQ(f.seq->last_qpos, f.fake->answer);
  }
}

// Clamping happens when a frame starts, on the values handed to the optimizer, and not when they
// are set.
TEST(SeqRetargeting, WarmStartIsClampedWithNaNRules) {
  Fixture f(std::nullopt, {{0.0, 1.0}, {-1.0, 0.0}});
  struct Case {
    std::vector<double> robot_qpos;  // set_qpos input, positions 3 and 0 used
    std::vector<double> start;
  };
  const std::vector<Case> cases = {
      {{kNaN, 0, 0, 0.5}, {0.5, -1.0}},   // NaN -> lower limit
      {{-3.0, 0, 0, 4.0}, {1.0, -1.0}},   // beyond the limits
      {{-0.25, 0, 0, 0.75}, {0.75, -0.25}},
      {{0.9}, {0.75, 0.0}},               // short list: only position 0 copied, then clamped
  };
  for (const Case& c : cases) {
    f.seq->set_qpos(c.robot_qpos);
    f.seq->retarget(kRef, {});
    EXPECT_EQ(f.fake->seen_start, c.start);
    // The frame has just overwritten last_qpos with the answer. A known value is put back because
    // the short list sets only joint 0: the entry for joint 3 must then show the old 0.75, while
    // 0.9 is clamped to 0.
    f.seq->last_qpos = {0.75, -0.25};
  }
  // lower > upper gives the upper limit; a NaN limit is ignored.
  Fixture g(std::nullopt, {{2.0, 1.0}, {kNaN, kNaN}});
  // For joint 3, 0.0 is first raised to the lower limit 2 and then cut to the upper limit 1, so
  // the order of the two steps decides the result. Joint 0 keeps -0.3, as comparisons with NaN
  // change nothing.
  g.seq->set_qpos(std::vector<double>{-0.3, 0, 0, 0.0});
  g.seq->retarget(kRef, {});
  EXPECT_EQ(g.fake->seen_start, (std::vector<double>{1.0, -0.3}));
}

TEST(SeqRetargeting, SetQposDoesNotLimit) {
  Fixture f;
  // Positions 3 and 0 are picked in target order, giving 8 and 5. Both are outside the limits and
  // are stored as they are.
  f.seq->set_qpos(std::vector<double>{5.0, 6.0, 7.0, 8.0, 9.0});
  EXPECT_EQ(f.seq->last_qpos, (std::vector<double>{8.0, 5.0}));
  // The list ends before position 3, so that target keeps its earlier 8.0 and only joint 0
  // changes.
  f.seq->set_qpos(std::vector<double>{-1.0, 6.0});
  EXPECT_EQ(f.seq->last_qpos, (std::vector<double>{8.0, -1.0}));
}

// Resetting affects the start point only. Had the filter been cleared too, the second frame would
// come back unblended as x2.
TEST(SeqRetargeting, ResetRestoresMidpointsAndKeepsTheFilter) {
  Fixture f(LPFilter{0.5, std::nullopt, false});
  const std::vector<double> first = f.seq->retarget(kRef, {});
  EXPECT_EQ(first, (std::vector<double>{0.25, 0.0, 1.5, 0.5, 0.0}));  // unfiltered
  f.seq->reset();
  EXPECT_EQ(f.seq->last_qpos, (std::vector<double>{0.5, -0.5}));
  f.fake->answer = {1.0, 0.75};
  const std::vector<double> second = f.seq->retarget(kRef, {});
  EXPECT_EQ(f.fake->seen_start, (std::vector<double>{0.5, -0.5}));
  // The assembled vector before filtering: targets 0.75 and 1.0, mimic 0.75 * 2 + 1 = 2.5. The
  // filter works on this whole vector, mimic and held joints included, so joint 0 becomes 0.5 and
  // joint 2 becomes 2.0.
  const std::vector<double> x2 = {0.75, 0.0, 2.5, 1.0, 0.0};
  std::vector<double> expected;
  for (std::size_t i = 0; i < 5; ++i) expected.push_back((x2[i] - first[i]) * 0.5 + first[i]);
  EXPECT_EQ(second, expected);
  ASSERT_TRUE(f.seq->filter.has_value());
  EXPECT_EQ(*f.seq->filter->y, expected);
}

TEST(SeqRetargeting, GetQposIsTheUnfilteredSolution) {
  Fixture filtered(LPFilter{0.3, std::nullopt, false});
  Fixture plain;
  for (Fixture* f : {&filtered, &plain}) {
    // This frame only primes the filter, and a priming frame is returned unchanged. A second frame
    // with another answer is needed before filtered and unfiltered output differ.
    f->seq->retarget(kRef, std::vector<double>{4.0, 5.0});
    f->fake->answer = {0.125, -0.5};
  }
  const std::vector<double> fixed = {4.0, 5.0};
  const std::vector<double> out_f = filtered.seq->retarget(kRef, fixed);
  const std::vector<double> out_p = plain.seq->retarget(kRef, fixed);
  // Joint 0 is -0.5, so the mimic joint is -0.5 * 2 + 1 = 0. The filter with alpha 0.3 would move
  // joint 0 from 0.25 only to 0.025.
  const std::vector<double> unfiltered = {-0.5, 4.0, 0.0, 0.125, 5.0};
  EXPECT_EQ(out_p, unfiltered);
  EXPECT_EQ(plain.seq->get_qpos(std::span<const double>(fixed)), out_p);
  EXPECT_EQ(filtered.seq->get_qpos(std::span<const double>(fixed)), unfiltered);
  EXPECT_NE(out_f, unfiltered);
  // Without held values every held joint is 0; mimic joints still follow.
  EXPECT_EQ(plain.seq->get_qpos(std::nullopt), (std::vector<double>{-0.5, 0.0, 0.0, 0.125, 0.0}));
  EXPECT_EQ(plain.seq->get_qpos(std::span<const double>()), (std::vector<double>{-0.5, 0.0, 0.0, 0.125, 0.0}));
  // get_qpos neither applies nor advances the filter.
  const std::vector<double> y = *filtered.seq->filter->y;
  filtered.seq->get_qpos(std::nullopt);
  EXPECT_EQ(*filtered.seq->filter->y, y);
}

// State may be written only after the optimizer has returned. The first frame sets both the start
// point and the filter, so there is something that a failed frame could damage.
TEST(SeqRetargeting, FailedFrameLeavesStateUnchanged) {
  Fixture f(LPFilter{0.5, std::nullopt, false});
  f.seq->retarget(kRef, {});
  const std::vector<double> last = f.seq->last_qpos;
  const std::vector<double> y = *f.seq->filter->y;
  EXPECT_THROW(f.seq->retarget({}, {}), InternalError);
  EXPECT_EQ(f.seq->last_qpos, last);
  EXPECT_EQ(*f.seq->filter->y, y);
}

// One value for two target joints must raise an error instead of leaving a joint unset or reading
// past the end.
TEST(SeqRetargeting, ShortAnswerIsAnInternalError) {
  Fixture f;
  f.fake->answer = {0.5};
  EXPECT_THROW(f.seq->retarget(kRef, {}), InternalError);
}

TEST(SeqRetargeting, JointVectorFollowsTheCurrentOptimizer) {
  Fixture f;
  auto wider = std::make_unique<FakeOptimizer>();
  wider->names.push_back("f");
  // Destroys the first optimizer, so f.fake dangles from here on. The length of the joint vector
  // is taken from the new one on each call, and the sixth joint, neither target, held nor mimic,
  // stays 0.
  f.seq->optimizer = std::move(wider);
  EXPECT_EQ(f.seq->retarget(kRef, {}), (std::vector<double>{0.25, 0.0, 1.5, 0.5, 0.0, 0.0}));
  EXPECT_EQ(f.seq->get_qpos(std::nullopt).size(), 6u);
}

// The optimizer is a public pointer that callers can empty. The three calls must check it before
// changing state; set_qpos gets four values so that a late check would show up in last_qpos.
TEST(SeqRetargeting, EmptiedOptimizerIsAnInternalError) {
  Fixture f;
  f.seq->optimizer.reset();
  const std::vector<std::function<void(SeqRetargeting&)>> calls = {
      [](SeqRetargeting& s) { s.retarget(kRef, {}); },
      [](SeqRetargeting& s) { s.get_qpos(std::nullopt); },
      [](SeqRetargeting& s) { s.set_qpos(std::vector<double>{1.0, 2.0, 3.0, 4.0}); },
  };
  for (const auto& call : calls) {
    try {
      call(*f.seq);
      // Reached only when the call returned normally; without it, a missing error would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), "SeqRetargeting has no optimizer");
    }
    EXPECT_EQ(f.seq->last_qpos, (std::vector<double>{0.5, -0.5}));
  }
}

// Runs the retargeter with a real optimizer. The targets are the hand's non-mimic joints, so the
// remaining ones follow through the adaptor.
TEST(SeqRetargeting, WithAVectorOptimizerOverAHand) {
  const RobotWrapper robot = testing::make_robot(testing::hand_urdf(2));
  const std::vector<std::string> targets = testing::non_mimic_joints(robot);
  auto opt = std::make_unique<VectorOptimizer>(robot, targets, std::vector<std::string>{"palm", "palm"},
                                               std::vector<std::string>{"f1_tip", "f2_tip"},
                                               std::span<const std::uint64_t>(), 0.02, 0.004, 1.0);
  opt->set_adaptor(testing::make_adaptor(robot, targets));
  std::vector<JointLimit> limits;
  // Looked up by name because the limits must be in target order, while robot.joint_limits is in
  // DOF order.
  for (const std::string& name : targets) limits.push_back(robot.joint_limits[robot.dof_index.at(name)]);
  opt->set_joint_limit(limits);
  SeqRetargeting seq(std::move(opt), true, std::nullopt, limits);
  // Two vectors of three coordinates, palm to f1_tip and then palm to f2_tip.
  const std::vector<double> ref = {-0.02, 0.01, 0.12, 0.0, 0.02, 0.11};
  std::vector<double> q = seq.retarget(ref, {});
  ASSERT_EQ(q.size(), robot.robot_dof());
  EXPECT_EQ(seq.optimizer->robot_dof(), seq.optimizer->dof_joint_names().size());
  for (int f = 1; f <= 2; ++f) {
    const double pip = q[robot.dof_index.at(str_cat("f", f, "_pip"))];
    // The mimic rule must hold in the returned vector, not just inside the solver: a pip of 0.5
    // needs a dip of 0.4.
    EXPECT_DOUBLE_EQ(q[robot.dof_index.at(str_cat("f", f, "_dip"))], pip * 0.7 + 0.05);
  }
  // Equal only because no filter is set; with one, later frames would differ from the stored
  // solution.
  EXPECT_EQ(q, seq.get_qpos(std::nullopt));
  // A short frame is refused before anything changes.
  const std::vector<double> last = seq.last_qpos;
  EXPECT_THROW(seq.retarget(std::span(ref).first(5), {}), InternalError);
  EXPECT_EQ(seq.last_qpos, last);
}

}  // namespace
}  // namespace vorn
