// One table over the three methods for what they share: construction errors, the
// reference-length check, non-finite references, the gradient and reachable solves.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "dexpilot_optimizer.hpp"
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

using Names = std::vector<std::string>;
using Positions = std::vector<Eigen::Vector3d>;

/// What a method is built with; each method reads the fields it has.
struct Settings {
  double huber_delta = 0.02;
  double normal_delta = 0.004;
  double scaling = 1.0;
  double project_dist = 0.03;  // DexPilot only
  double escape_dist = 0.05;   // DexPilot only
};

struct ConstructionError {
  Names joints;
  Names links;
  std::string message;
};

/// One method as the tests below see it. A method's link list is, for position, its target
/// links; for vector, the origins, then the tasks (half each); for DexPilot, the tips, then
/// the wrist.
struct Method {
  std::string name;
  /// Builds the method over `joints` and the link list, with the adaptor a builder installs.
  std::function<std::unique_ptr<OptimizerBase>(const RobotWrapper&, const Names& joints, const Names& links,
                                               const Settings&)>
      build;
  /// The reference that the link list's positions (root frame, in list order) meet exactly.
  std::function<std::vector<double>(const Positions&)> reference;
  /// Checked in this order; all on the everyday hand.
  std::vector<ConstructionError> construction_errors;

  // The everyday setup: hand size and link list.
  int fingers;
  Names links;
  std::string short_reference_error;  // for the everyday reference less one value
  std::size_t max_evaluations;

  // The solve: settings, how closely the reference is met and the cost left at the answer.
  Settings solve;
  double solve_tolerance;
  double solved_cost;

  // The gradient check: hand size, link list, settings, each Huber delta, reference range.
  int gradient_fingers;
  Names gradient_links;
  Settings gradient;
  std::vector<double> huber_deltas;
  double ref_lo;
  double ref_hi;
};

void PrintTo(const Method& method, std::ostream* out) { *out << method.name; }

std::vector<double> flatten(const Positions& vectors) {
  std::vector<double> out;
  for (const Eigen::Vector3d& v : vectors) out.insert(out.end(), {v.x(), v.y(), v.z()});
  return out;
}

Eigen::Map<const Eigen::VectorXd> as_matrix(const std::vector<double>& values) {
  return {values.data(), static_cast<Eigen::Index>(values.size())};
}

std::unique_ptr<OptimizerBase> build_vector(const RobotWrapper& robot, const Names& joints, const Names& links,
                                            const Settings& s) {
  const auto half = static_cast<std::ptrdiff_t>(links.size() / 2);
  const Names origins(links.begin(), links.begin() + half);
  const Names tasks(links.begin() + half, links.end());
  auto opt = std::make_unique<VectorOptimizer>(robot, joints, origins, tasks, std::span<const std::uint64_t>{},
                                               s.huber_delta, s.normal_delta, s.scaling);
  opt->set_adaptor(make_adaptor(robot, joints));
  return opt;
}

std::vector<double> vector_reference(const Positions& p) {
  const std::size_t n = p.size() / 2;
  Positions v;
  for (std::size_t k = 0; k < n; ++k) v.push_back(p.at(n + k) - p.at(k));
  return flatten(v);
}

std::unique_ptr<OptimizerBase> build_position(const RobotWrapper& robot, const Names& joints, const Names& links,
                                              const Settings& s) {
  auto opt = std::make_unique<PositionOptimizer>(robot, joints, links, std::span<const std::uint64_t>{},
                                                 s.huber_delta, s.normal_delta);
  opt->set_adaptor(make_adaptor(robot, joints));
  return opt;
}

std::unique_ptr<OptimizerBase> build_dexpilot(const RobotWrapper& robot, const Names& joints, const Names& links,
                                              const Settings& s) {
  const Names tips(links.begin(), links.end() - 1);
  // eta1 1e-4 and eta2 0.03, as a builder sets them.
  auto opt = std::make_unique<DexPilotOptimizer>(robot, joints, tips, links.back(), std::nullopt, s.huber_delta,
                                                 s.normal_delta, s.project_dist, s.escape_dist, 1e-4, 0.03,
                                                 s.scaling);
  opt->set_adaptor(make_adaptor(robot, joints));
  return opt;
}

// Finger pairs (i < j) tip_i - tip_j, then tip_i - wrist.
std::vector<double> dexpilot_reference(const Positions& p) {
  const std::size_t n = p.size() - 1;
  Positions v;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) v.push_back(p.at(i) - p.at(j));
  }
  for (std::size_t i = 0; i < n; ++i) v.push_back(p.at(i) - p.at(n));
  return flatten(v);
}

Names dexpilot_links(int fingers) {
  Names names;
  for (int f = 1; f <= fingers; ++f) names.push_back(str_cat("f", f, "_tip"));
  names.push_back("palm");
  return names;
}

const std::vector<Method> kMethods = {
    {
        .name = "vector",
        .build = build_vector,
        .reference = vector_reference,
        .construction_errors =
            {
                {{"f1_mcp"}, {"palm", "nope"}, "Link nope not found"},
                {{"ghost"}, {"palm", "nope"}, "Link nope not found"},
                {{"ghost"}, {"bad_origin", "bad_task"}, "Link bad_origin not found"},
                {{"f1_mcp", "ghost"}, {"palm", "f1_tip"}, "Joint ghost not found in robot"},
            },
        .fingers = 3,
        .links = {"palm", "palm", "palm", "f1_tip", "f2_tip", "f3_tip"},
        .short_reference_error = "Expected at least 9 reference values, got 8",
        .max_evaluations = 500,
        .solve = {.huber_delta = 0.02, .normal_delta = 0.0},
        .solve_tolerance = 2e-3,
        .solved_cost = 1e-4,  // ftol_abs 1e-6 stops at about a millimetre
        .gradient_fingers = 3,
        .gradient_links = {"palm", "palm", "palm", "f1_tip", "f2_mid", "f1_tip", "f2_tip", "f3_tip", "f3_tip",
                           "f3_tip"},
        .gradient = {.scaling = 1.2},
        .huber_deltas = {0.02, 0.3},
        .ref_lo = -0.08,
        .ref_hi = 0.08,
    },
    {
        .name = "position",
        .build = build_position,
        .reference = [](const Positions& p) { return flatten(p); },
        .construction_errors =
            {
                {{"ghost"}, {"f1_tip", "f9_tip", "f8_tip"}, "Link f9_tip not found"},
                {{"ghost"}, {"f1_tip"}, "Joint ghost not found in robot"},
            },
        .fingers = 2,
        .links = {"f1_tip", "f2_tip"},
        .short_reference_error = "Expected at least 6 reference values, got 5",
        .max_evaluations = 200,
        // A small delta keeps the loss linear near the optimum, so that ftol_abs 1e-5 (a
        // cost change, about 1.7e-3 per centimetre here) means millimetre precision.
        .solve = {.huber_delta = 0.002, .normal_delta = 0.0},
        .solve_tolerance = 3e-3,
        .solved_cost = 2e-3,
        .gradient_fingers = 3,
        .gradient_links = {"f1_tip", "f2_tip", "f3_tip", "f2_mid", "f1_tip"},
        .gradient = {},
        .huber_deltas = {0.01, 0.5},
        .ref_lo = -0.1,
        .ref_hi = 0.15,
    },
    {
        .name = "dexpilot",
        .build = build_dexpilot,
        .reference = dexpilot_reference,
        .construction_errors =
            {
                // The finger count comes first, then the links in the order tip_2 .. tip_n,
                // wrist, tip_1, then the joints.
                {{"ghost"}, {"no_wrist"}, "DexPilot requires 2-5 fingers"},
                {{"ghost"}, {"t1", "no_wrist"}, "DexPilot requires 2-5 fingers"},
                {{"ghost"}, {"t1", "t2", "t3", "t4", "t5", "t6", "no_wrist"}, "DexPilot requires 2-5 fingers"},
                {{"f1_mcp"}, {"bad1", "bad2", "bad3", "badw"}, "Link bad2 not found"},
                {{"f1_mcp"}, {"bad1", "f2_tip", "f3_tip", "badw"}, "Link badw not found"},
                {{"f1_mcp"}, {"bad1", "f2_tip", "f3_tip", "palm"}, "Link bad1 not found"},
                {{"ghost"}, {"f1_tip", "f2_tip", "f3_tip", "palm"}, "Joint ghost not found in robot"},
            },
        .fingers = 3,
        .links = dexpilot_links(3),
        .short_reference_error = "Expected at least 18 reference values, got 17",
        .max_evaluations = 500,
        // Projection off (nothing is below 0), so every target is the robot's own vector.
        .solve = {.huber_delta = 0.03, .normal_delta = 0.0, .project_dist = 0.0, .escape_dist = 0.0},
        .solve_tolerance = 2e-3,
        .solved_cost = 2e-4,
        .gradient_fingers = 4,
        .gradient_links = dexpilot_links(4),
        .gradient = {.huber_delta = 0.03, .scaling = 1.1},
        .huber_deltas = {0.03},
        // Short human vectors project some pairs; the rest mixes both loss branches.
        .ref_lo = -0.05,
        .ref_hi = 0.05,
    },
};

class OptimizerMethod : public ::testing::TestWithParam<Method> {
 protected:
  // The method on its everyday hand over the non-mimic joints, a start point and a
  // reference met elsewhere.
  struct Everyday {
    std::unique_ptr<OptimizerBase> opt;
    std::vector<double> start;
    std::vector<double> ref;
  };
  Everyday everyday() const {
    const Method& m = GetParam();
    const RobotWrapper robot = make_robot(hand_urdf(m.fingers));
    Everyday e;
    e.opt = m.build(robot, non_mimic_joints(robot), m.links, Settings{});
    e.start.assign(e.opt->opt_dof(), 0.2);
    e.ref = reference_at(*e.opt, m.links, std::vector<double>(e.opt->opt_dof(), 0.4));
    return e;
  }

  // The reference the method's links meet at x, with `fixed` at the held joints.
  std::vector<double> reference_at(OptimizerBase& opt, const Names& links, std::span<const double> x,
                                   std::span<const double> fixed = {}) const {
    const std::vector<double> q = make_qpos(opt.data.robot.robot_dof(), opt.idx_pin2fixed(), fixed,
                                            opt.idx_pin2target(), x, &*opt.data.adaptor);
    return GetParam().reference(testing::positions_at(opt, q, links));
  }
};

TEST_P(OptimizerMethod, ConstructionErrorsComeInTheirOrder) {
  const Method& m = GetParam();
  const RobotWrapper robot = make_robot(hand_urdf(m.fingers));
  for (const ConstructionError& c : m.construction_errors) {
    EXPECT_TRUE(testing::throws_internal_error([&] { m.build(robot, c.joints, c.links, Settings{}); },
                                               c.message));
  }
}

TEST_P(OptimizerMethod, ShortReferenceThrowsBeforeAnythingChangesAndLongerIsTruncated) {
  const Method& m = GetParam();
  const auto [opt, start, ref] = everyday();
  opt->prepare(ref, {}, start);
  const double cost = opt->evaluate(start, {});
  // Other values, so that targets taken before the check would show in the cost.
  const std::vector<double> other = reference_at(*opt, m.links, start);
  const std::vector<double> last(opt->opt_dof(), 0.3);
  EXPECT_TRUE(testing::throws_internal_error(
      [&] { opt->retarget(std::span(other).first(other.size() - 1), {}, last); }, m.short_reference_error));
  EXPECT_EQ(std::vector<double>(opt->start_point().begin(), opt->start_point().end()), start);
  EXPECT_EQ(opt->evaluate(start, {}), cost);

  std::vector<double> longer = ref;
  longer.insert(longer.end(), {5.0, 5.0, 5.0, std::nan("")});
  const std::vector<double> x = opt->retarget(ref, {}, start);
  EXPECT_NE(x, start);
  EXPECT_EQ(opt->retarget(longer, {}, start), x);
}

TEST_P(OptimizerMethod, NonFiniteReferenceStillReturnsAPoint) {
  const auto [opt, start, valid] = everyday();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Entry {
    std::size_t index;
    double value;
  };
  const std::vector<std::vector<Entry>> cases = {
      {{0, nan}}, {{0, inf}}, {{0, -inf}}, {{0, nan}, {4, inf}},
  };
  for (const std::vector<Entry>& entries : cases) {
    std::vector<double> ref = valid;
    for (const Entry& e : entries) ref.at(e.index) = e.value;
    const std::vector<double> x = opt->retarget(ref, {}, start);
    EXPECT_EQ(x.size(), opt->opt_dof());
    EXPECT_LE(opt->last_evaluations(), GetParam().max_evaluations);
  }
}

TEST_P(OptimizerMethod, GradientMatchesFiniteDifferences) {
  const Method& m = GetParam();
  const RobotWrapper robot = make_robot(hand_urdf(m.gradient_fingers));
  const Names held = {"lift", "f2_abd"};
  Names some;
  for (const std::string& name : non_mimic_joints(robot)) {
    if (std::find(held.begin(), held.end(), name) == held.end()) some.push_back(name);
  }
  // With all joints optimised, the mimic joints get no column of their own: their value is
  // always rewritten from the source, so only the source's column carries them.
  const Names all = robot.dof_joint_names();
  const std::size_t ref_length = m.reference(Positions(m.gradient_links.size())).size();
  struct JointSet {
    const Names& joints;
    std::size_t held;  // joints left out of the optimised ones
  };
  for (const double delta : m.huber_deltas) {
    Settings settings = m.gradient;
    settings.huber_delta = delta;
    for (const JointSet& set : {JointSet{some, held.size()}, JointSet{all, 0}}) {
      const std::unique_ptr<OptimizerBase> opt = m.build(robot, set.joints, m.gradient_links, settings);
      const std::size_t n_held = set.held;
      ASSERT_EQ(opt->idx_pin2fixed().size(), n_held);
      for (int trial = 0; trial < 6; ++trial) {
        opt->prepare(testing::random_vector(ref_length, m.ref_lo, m.ref_hi),
                     testing::random_vector(n_held, -0.05, 0.3), testing::random_vector(opt->opt_dof(), 0.0, 0.5));
        const std::vector<double> x = testing::random_vector(opt->opt_dof(), -0.3, 1.0);
        EXPECT_TRUE(testing::gradient_matches_fd(*opt, x, 1e-6, 1e-7))
            << "delta " << delta << ", " << n_held << " held";
      }
    }
  }
}

TEST_P(OptimizerMethod, SolveReachesReachableTargetsWithAHeldJoint) {
  const Method& m = GetParam();
  const RobotWrapper robot = make_robot(hand_urdf(m.fingers));
  Names targets;
  for (const std::string& name : non_mimic_joints(robot)) {
    if (name != "lift") targets.push_back(name);
  }
  const std::vector<double> lift = {0.05};
  const std::unique_ptr<OptimizerBase> opt = m.build(robot, targets, m.links, m.solve);
  std::vector<JointLimit> limits;
  for (const std::size_t i : opt->idx_pin2target()) limits.push_back(robot.joint_limits.at(i));
  opt->set_joint_limit(limits);
  std::vector<double> start;
  for (const JointLimit& l : limits) start.push_back((l.first + l.second) * 0.5);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<double> x_true;
    for (const JointLimit& l : limits) {
      const double span = l.second - l.first;
      x_true.push_back(testing::random_vector(1, l.first + 0.2 * span, l.second - 0.2 * span)[0]);
    }
    const std::vector<double> ref = reference_at(*opt, m.links, x_true, lift);
    const std::vector<double> x = opt->retarget(ref, lift, start);
    ASSERT_EQ(x.size(), opt->opt_dof());
    EXPECT_GT(opt->last_evaluations(), 1u);
    EXPECT_LE(opt->last_evaluations(), m.max_evaluations);
    const std::vector<double> reached = reference_at(*opt, m.links, x, lift);
    EXPECT_TRUE(matrices_near(as_matrix(reached), as_matrix(ref), m.solve_tolerance));
    opt->prepare(ref, lift, start);
    const double cost = opt->evaluate(x, {});
    EXPECT_LT(cost, m.solved_cost);
    EXPECT_LT(cost, 0.1 * opt->evaluate(start, {}));
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, OptimizerMethod, ::testing::ValuesIn(kMethods),
                         [](const ::testing::TestParamInfo<Method>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn
