// Fuzz target: the whole road from a generated robot description and configuration to a
// few retarget calls with arbitrary floats. Two retargeters are built from one
// configuration and driven alike; their answers must agree bit for bit.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "internal_error.hpp"
#include "retargeting_config.hpp"
#include "seq_retarget.hpp"

namespace {

using vorn::fuzz::has_shape;
using vorn::fuzz::require;
using vorn::fuzz::starts_with_any;

// Turns the input bytes into a random robot, a configuration that mostly names things found in it,
// and a short script of calls. make_robot runs first because make_config picks link and joint
// names from its result, and the description must be in the memory file before build is given its
// path. The generators and drive share one FuzzedDataProvider, so the sequence of draws decides
// what an input means: adding, removing or moving a draw changes how saved inputs are read. drive
// applies the script to a and b alike and uses c only for link positions.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kSpecial[] = {0.0, -0.0, kNan, kInf, -kInf, 1e300, -1e300, 4.9e-324, 1e-12, -1.0};

/// Mostly a value in [lo, hi]; now and then one of the values that break arithmetic.
double number(FuzzedDataProvider& in, double lo, double hi) {
  // One draw in sixteen leaves the range, so callers must not assume that the result is finite or
  // lies between lo and hi. Once the provider is exhausted its integer draws give their minimum,
  // so this branch is taken with index 0 and the result is 0.0.
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    return kSpecial[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
  }
  return lo + (hi - lo) * in.ConsumeProbability<double>();
}

std::string text(double value) {
  // Seventeen significant digits bring a finite double back unchanged when the text is parsed. The
  // longest form, such as -1.7976931348623157e+308, has 24 characters, so 40 bytes hold it with
  // its terminator.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string triple(FuzzedDataProvider& in, double lo, double hi) {
  return text(number(in, lo, hi)) + " " + text(number(in, lo, hi)) + " " + text(number(in, lo, hi));
}

// The description text together with the facts make_config needs to pick names from it: links are
// numbered l0 to l(n_links - 1), and joint_names follows the order in which the joints were
// written.
struct Robot {
  std::string urdf;
  std::size_t n_links = 0;
  std::vector<std::string> joint_names;
};

Robot make_robot(FuzzedDataProvider& in) {
  // Repeated entries set the odds: revolute has three of the nine slots and fixed has two. The
  // last entry differs from fixed only in case.
  static const char* const kTypes[] = {"revolute", "revolute", "revolute", "continuous",
                                       "prismatic", "fixed", "fixed", "floating", "Fixed"};
  // The null entry asks for three drawn components instead of a fixed text; the zero axis is a
  // direction that cannot be normalised.
  static const char* const kAxes[] = {"0 0 1", "1 0 0", "0 1 0", "0 0 0", nullptr};
  Robot robot;
  robot.n_links = in.ConsumeIntegralInRange<std::size_t>(1, 8);
  std::string& u = robot.urdf;
  u = "<robot name=\"fuzz\">\n";
  for (std::size_t i = 0; i < robot.n_links; ++i) u += "<link name=\"l" + std::to_string(i) + "\"/>\n";
  // Appends one complete joint element and records its name. Origin, limit and mimic are each
  // drawn separately and may be absent. The name is recorded whatever type was drawn, so
  // joint_names also holds fixed joints.
  auto joint = [&](const std::string& name, std::size_t parent, std::size_t child) {
    const char* type = kTypes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)];
    u += "<joint name=\"" + name + "\" type=\"" + type + "\">";
    u += "<parent link=\"l" + std::to_string(parent) + "\"/><child link=\"l" + std::to_string(child) + "\"/>";
    if (in.ConsumeBool()) {
      u += "<origin xyz=\"" + triple(in, -0.1, 0.1) + "\" rpy=\"" + triple(in, -3.2, 3.2) + "\"/>";
    }
    const char* axis = kAxes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kAxes) - 1)];
    u += "<axis xyz=\"" + (axis ? std::string(axis) : triple(in, -1.0, 1.0)) + "\"/>";
    if (in.ConsumeIntegralInRange<int>(0, 3) != 0) {
      u += "<limit lower=\"" + text(number(in, -3.0, 0.0)) + "\" upper=\"" + text(number(in, 0.0, 3.0)) + "\"/>";
    }
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
      // Zero stands for a source that does not exist. The tree joints are j1 to j(n_links - 1), so
      // the top value names an absent joint as well: with 4 links, j4. A joint may also mimic
      // itself or one written later.
      const std::size_t source = in.ConsumeIntegralInRange<std::size_t>(0, robot.n_links);
      u += "<mimic joint=\"" + (source == 0 ? std::string("nosuch") : "j" + std::to_string(source)) +
           "\" multiplier=\"" + text(number(in, -2.0, 2.0)) + "\" offset=\"" + text(number(in, -1.0, 1.0)) +
           "\"/>";
    }
    u += "</joint>\n";
    robot.joint_names.push_back(name);
  };
  // Each link from l1 on hangs from a link with a smaller number, which gives a tree rooted at l0:
  // the parent of l3 is l0, l1 or l2. A robot with one link gets no joints.
  for (std::size_t i = 1; i < robot.n_links; ++i) {
    joint("j" + std::to_string(i), in.ConsumeIntegralInRange<std::size_t>(0, i - 1), i);
  }
  // Now and then a joint that breaks the tree: a second parent, a cycle or a self loop.
  if (robot.n_links > 1 && in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    joint("x1", in.ConsumeIntegralInRange<std::size_t>(0, robot.n_links - 1),
          in.ConsumeIntegralInRange<std::size_t>(0, robot.n_links - 1));
  }
  u += "</robot>\n";
  return robot;
}

std::string pick_link(FuzzedDataProvider& in, std::size_t n_links) {
  // One pick in 32 names no link of the robot, to reach the lookup failures. Otherwise n_links
  // must be at least 1, or the upper bound below would wrap.
  if (in.ConsumeIntegralInRange<int>(0, 31) == 0) return "nosuch_link";
  return "l" + std::to_string(in.ConsumeIntegralInRange<std::size_t>(0, n_links - 1));
}

std::vector<std::string> pick_links(FuzzedDataProvider& in, std::size_t count, std::size_t n_links) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(pick_link(in, n_links));
  return names;
}

std::vector<std::uint64_t> indices(FuzzedDataProvider& in, std::size_t count) {
  // The extra entry makes the count disagree with the link lists: in vector mode with n = 3, seven
  // indices arrive where 2 x 3 are required.
  if (in.ConsumeIntegralInRange<int>(0, 31) == 0) ++count;  // the validation path
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(in.ConsumeIntegral<std::uint64_t>() % 21);
  return out;
}

// n_vectors travels with the configuration because drive sizes the reference input from it. It
// follows from the drawn link count alone and ignores an extra index or a bad name.
struct Config {
  vorn::RetargetingConfig config;
  std::size_t n_vectors = 0;  // three reference values each
};

Config make_config(FuzzedDataProvider& in, const Robot& robot, const std::string& urdf_path) {
  Config out;
  vorn::RetargetingConfig& c = out.config;
  c.urdf_path = urdf_path;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      c.type = vorn::RetargetingType::Vector;
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 4);
      c.target_origin_link_names = pick_links(in, n, robot.n_links);
      c.target_task_link_names = pick_links(in, n, robot.n_links);
      c.target_link_human_indices = indices(in, 2 * n);
      out.n_vectors = n;
      break;
    }
    case 1: {
      c.type = vorn::RetargetingType::Position;
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 4);
      c.target_link_names = pick_links(in, n, robot.n_links);
      c.target_link_human_indices = indices(in, n);
      out.n_vectors = n;
      break;
    }
    default: {
      c.type = vorn::RetargetingType::DexPilot;
      // The range goes one past each end of the 2-5 fingers named in the message that
      // build_internal_error_expected accepts, so both refusals can be reached.
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 6);
      c.finger_tip_link_names = pick_links(in, n, robot.n_links);
      c.wrist_link_name = pick_link(in, robot.n_links);
      if (in.ConsumeBool()) c.target_link_human_indices = indices(in, n);
      // One vector for each pair of fingertips and one more for each finger: 4 fingers give 4 * 3
      // / 2 + 4 = 10 vectors, hence 30 reference values in drive.
      out.n_vectors = n * (n - 1) / 2 + n;
      break;
    }
  }
  // A true draw sets a random subset in the robot's joint order, which may be empty; a false draw
  // leaves the field at its default.
  if (in.ConsumeBool()) {
    std::vector<std::string> names;
    for (const std::string& name : robot.joint_names) {
      if (in.ConsumeBool()) names.push_back(name);
    }
    if (in.ConsumeIntegralInRange<int>(0, 31) == 0) names.push_back("nosuch_joint");
    c.target_joint_names = std::move(names);
  }
  c.add_dummy_free_joint = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  c.has_joint_limits = in.ConsumeIntegralInRange<int>(0, 3) != 0;
  c.ignore_mimic_joint = in.ConsumeBool();
  c.scaling_factor = number(in, 0.5, 2.0);
  c.normal_delta = number(in, 0.0, 0.01);
  c.huber_delta = number(in, 0.001, 0.05);
  c.project_dist = number(in, 0.0, 0.05);
  c.escape_dist = number(in, 0.0, 0.1);
  // The range reaches 0.2 past both ends of the unit interval, so values outside it occur even
  // without one of the special numbers.
  c.low_pass_alpha = number(in, -0.2, 1.2);
  return out;
}

bool build_internal_error_expected(const std::string& m) {
  // has_shape looks only at the two ends, so the name in between is free. An internal error with
  // any other text ends the run.
  return has_shape(m, "Joint ", " not found in robot") || has_shape(m, "Link ", " not found") ||
         m == "DexPilot requires 2-5 fingers";
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Compares representations, not values: 0.0 and -0.0 differ, while two NaNs with the same bits
    // are equal. The == operator would answer the other way in both cases.
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

std::vector<double> values(FuzzedDataProvider& in, std::size_t count, double lo, double hi) {
  std::vector<double> out(count);
  for (double& v : out) v = number(in, lo, hi);
  return out;
}

// Builds from `config`; nothing when the build refuses it or aborts as it may.
std::optional<vorn::SeqRetargeting> build(const vorn::RetargetingConfig& config) {
  // Two kinds of refusal are kept apart: an error value may carry any non-empty text, but an
  // InternalError is accepted only with a known message. Other exception types are not caught and
  // end the run.
  try {
    auto built = vorn::RetargetingConfig::build(config);
    if (!built) {
      require(!built.error().empty(), "build message not empty");
      return std::nullopt;
    }
    return std::move(*built);
  } catch (const vorn::InternalError& e) {
    require(build_internal_error_expected(e.what()), "unexpected internal error in build", e.what());
    return std::nullopt;
  }
}

// `c` sees only link_positions calls: a history unlike a's, so any cached kinematics
// state that leaks into a result shows as a difference.
void drive(FuzzedDataProvider& in, vorn::SeqRetargeting& a, vorn::SeqRetargeting& b, vorn::SeqRetargeting& c,
           std::size_t n_vectors) {
  // Sizes are read once from `a` and also used to judge b, as both come from one configuration;
  // the checks after each call therefore also show that the lengths stay put.
  const std::size_t dof = a.optimizer->dof_joint_names().size();
  const std::size_t opt_dof = a.optimizer->opt_dof();
  require(a.last_qpos.size() == opt_dof && a.joint_limits.size() == opt_dof, "opt_dof invariants");
  const std::vector<std::string> links = a.optimizer->link_names();
  const int steps = in.ConsumeIntegralInRange<int>(1, 5);
  for (int step = 0; step < steps; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: case 1: case 2: case 3: case 4: case 5: {
        // The n_vectors test keeps the upper bound 3 * n_vectors - 1 from wrapping. On an
        // exhausted input the draws give 0, so the step becomes a retarget call with an empty
        // reference and ends the script.
        const bool short_ref = in.ConsumeIntegralInRange<int>(0, 31) == 0 && n_vectors > 0;
        const std::size_t n_ref = short_ref ? in.ConsumeIntegralInRange<std::size_t>(0, 3 * n_vectors - 1)
                                            : 3 * n_vectors;
        const std::vector<double> ref = values(in, n_ref, -0.2, 0.2);
        // The length runs from 0 to dof + 1, so too few or too many fixed values are tried as
        // well; the check below allows no abort on their account.
        const std::vector<double> fixed = values(in, in.ConsumeIntegralInRange<std::size_t>(0, dof + 1), -1.0, 1.0);
        std::vector<double> qa, qb;
        bool aborted_a = false, aborted_b = false;
        // Each call has its own try block, so b still runs after `a` has aborted and the two
        // outcomes can be compared.
        try { qa = a.retarget(ref, fixed); } catch (const vorn::InternalError&) { aborted_a = true; }
        try { qb = b.retarget(ref, fixed); } catch (const vorn::InternalError&) { aborted_b = true; }
        require(aborted_a == short_ref && aborted_b == short_ref, "retarget aborts exactly on a short ref_value");
        if (short_ref) return;  // the Python wrapper would be poisoned from here on
        require(qa.size() == dof, "retarget gives robot_dof values");
        require(same_bits(qa, qb), "two retargeters agree");
        require(a.last_qpos.size() == opt_dof, "last_qpos keeps opt_dof values");
        break;
      }
      case 6: {
        std::optional<std::vector<double>> fixed;
        if (in.ConsumeBool()) fixed = values(in, in.ConsumeIntegralInRange<std::size_t>(0, dof + 1), -1.0, 1.0);
        // The view borrows from `fixed`, which must outlive both calls. No view and an empty view
        // are separate cases, and both occur.
        std::optional<std::span<const double>> view;
        if (fixed) view = std::span<const double>(*fixed);
        const std::vector<double> qa = a.get_qpos(view);
        require(qa.size() == dof && same_bits(qa, b.get_qpos(view)), "get_qpos");
        break;
      }
      case 7: {
        const std::vector<double> q = values(in, in.ConsumeIntegralInRange<std::size_t>(0, dof + 1), -3.0, 3.0);
        a.set_qpos(q);
        b.set_qpos(q);
        // The vector just passed may have the wrong length; last_qpos must keep opt_dof values all
        // the same.
        require(a.last_qpos.size() == opt_dof, "set_qpos keeps the length");
        break;
      }
      case 8:
        a.reset();
        b.reset();
        break;
      default: {
        // About seven draws in eight use the right length, so that most calls get past the length
        // check.
        const std::size_t n_q = in.ConsumeIntegralInRange<int>(0, 7) == 0
                                    ? in.ConsumeIntegralInRange<std::size_t>(0, dof + 1) : dof;
        const std::vector<double> q = values(in, n_q, -3.0, 3.0);
        std::vector<std::string> names;
        const std::size_t n_names = in.ConsumeIntegralInRange<std::size_t>(0, 3);
        for (std::size_t i = 0; i < n_names && !links.empty(); ++i) {
          names.push_back(in.ConsumeIntegralInRange<int>(0, 15) == 0
                              ? std::string("nosuch_link")
                              : links[in.ConsumeIntegralInRange<std::size_t>(0, links.size() - 1)]);
        }
        const auto positions = a.optimizer->link_positions(q, names);
        const auto cold = c.optimizer->link_positions(q, names);
        require(positions.has_value() == cold.has_value(), "link_positions agree on failure");
        if (positions) {
          // A success with the wrong length aborts even when no names were requested, so an empty
          // name list does not excuse a bad vector. Repeated names count separately.
          require(n_q == dof && positions->size() == names.size(), "one position per name");
          for (std::size_t i = 0; i < positions->size(); ++i) {
            require(same_bits((*positions)[i], (*cold)[i]), "link positions independent of history");
          }
        } else {
          require(starts_with_any(positions.error(), {"Expected qpos length ", "Link "}),
                  "link_positions message", positions.error());
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::fuzz::MemFile file("robot.urdf");
  FuzzedDataProvider in(data, size);
  const Robot robot = make_robot(in);
  file.write(robot.urdf);
  const Config config = make_config(in, robot, file.path());

  // The configuration carries only the path of the description, so the file must keep this robot
  // until the third build is done.
  std::optional<vorn::SeqRetargeting> a = build(config.config);
  std::optional<vorn::SeqRetargeting> b = build(config.config);
  require(a.has_value() == b.has_value(), "builds agree");
  if (!a) return 0;
  std::optional<vorn::SeqRetargeting> c = build(config.config);
  drive(in, *a, *b, *c, config.n_vectors);
  return 0;
}
