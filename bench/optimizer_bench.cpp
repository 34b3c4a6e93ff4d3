// Benchmarks of the three optimizers on a 20-DOF five-finger hand whose distal joints
// are mimic joints: one objective evaluation with gradient, and one warm-started frame
// along a smooth motion. Heap allocations are counted by a replaced operator new.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "dexpilot_optimizer.hpp"
#include "kinematics_adaptor.hpp"
#include "position_optimizer.hpp"
#include "robot_wrapper.hpp"
#include "seq_retarget.hpp"
#include "urdf.hpp"
#include "vector_optimizer.hpp"

namespace vorn::bench {
namespace {

// The order matters: reference takes point i as the tip of finger i, and make_optimizer lists its
// tips in this same order.
const char* const kFingers[] = {"thumb", "index", "middle", "ring", "pinky"};

// Five fingers of four revolute joints (spread, proximal, middle, distal); each distal
// joint mimics its finger's middle joint. A fixed tip link ends every finger.
std::string mimic_hand_urdf() {
  std::ostringstream s;
  s << "<robot name=\"bench_mimic_hand\"><link name=\"palm\"/>";
  for (int f = 0; f < 5; ++f) {
    const std::string finger = kFingers[f];
    const char* parts[] = {"spread", "proximal", "middle", "distal"};
    const char* axes[] = {"1 0 0", "0 1 0", "0 1 0", "0 1 0"};
    std::string parent = "palm";
    for (int k = 0; k < 4; ++k) {
      const std::string link = finger + "_" + parts[k];
      s << "<link name=\"" << link << "\"/><joint name=\"" << link << "_joint\" type=\"revolute\">"
        << "<parent link=\"" << parent << "\"/><child link=\"" << link << "\"/>";
      if (k == 0) {
        // The fingers fan out across the palm: y runs from -0.04 to 0.04 and yaw from -0.4 to 0.4,
        // with finger 2 straight ahead at zero for both.
        s << "<origin xyz=\"0.09 " << -0.04 + 0.02 * f << " 0.01\" rpy=\"0.1 -0.05 " << 0.2 * (f - 2) << "\"/>";
      } else {
        s << "<origin xyz=\"0 0 0.035\" rpy=\"0.02 0 0\"/>";
      }
      s << "<axis xyz=\"" << axes[k] << "\"/><limit lower=\"-0.3\" upper=\"1.6\"/>";
      // The distal angle is 0.8 times the middle angle plus 0.02. Over the middle joint's range of
      // -0.3 to 1.6 that gives -0.22 to 1.3, so the distal joint stays within the same limits.
      if (k == 3) s << "<mimic joint=\"" << finger << "_middle_joint\" multiplier=\"0.8\" offset=\"0.02\"/>";
      s << "</joint>";
      parent = link;
    }
    s << "<link name=\"" << finger << "_tip\"/><joint name=\"" << finger << "_tip_joint\" type=\"fixed\">"
      << "<parent link=\"" << parent << "\"/><child link=\"" << finger << "_tip\"/>"
      << "<origin xyz=\"0 0 0.025\"/></joint>";
  }
  s << "</robot>";
  return s.str();
}

RobotWrapper make_hand() {
  Result<UrdfRobot> urdf = UrdfRobot::from_str(mimic_hand_urdf());
  if (!urdf) std::abort();
  Result<RobotWrapper> robot = RobotWrapper::create(std::move(*urdf));
  if (!robot) std::abort();
  return std::move(*robot);
}

// The optimised joints (all but the mimic joints) and the adaptor, as build makes them.
struct Wiring {
  std::vector<std::string> targets;
  // Parallel to targets: entry i is the limit of targets[i].
  std::vector<JointLimit> limits;
  MimicJointKinematicAdaptor adaptor;
};

// Splits the robot's 20 joints into 15 optimised ones and 5 mimic joints, and builds the index
// lists that tie the two groups together. The "pin" lists index the robot's joint order, while
// target2source indexes the shorter target list.
Wiring wire(const RobotWrapper& robot) {
  const MimicJointInfo info = robot.urdf.parse_mimic_joints();
  const std::vector<std::string> dof = robot.dof_joint_names();
  std::vector<std::string> targets;
  std::vector<std::size_t> pin2target;
  std::vector<JointLimit> limits;
  for (std::size_t i = 0; i < dof.size(); ++i) {
    if (std::find(info.mimic_names.begin(), info.mimic_names.end(), dof[i]) != info.mimic_names.end()) continue;
    targets.push_back(dof[i]);
    // The target's place in the full joint order, which also indexes joint_limits. With the distal
    // joints skipped, the two numberings drift apart after the first mimic joint.
    pin2target.push_back(i);
    limits.push_back(robot.joint_limits[i]);
  }
  std::vector<std::size_t> pin2source, pin2mimic, target2source;
  for (std::size_t k = 0; k < info.mimic_names.size(); ++k) {
    pin2source.push_back(robot.dof_index.at(info.source_names[k]));
    pin2mimic.push_back(robot.dof_index.at(info.mimic_names[k]));
    // The search must succeed, so every source has to be an optimised joint itself. That holds
    // here because the sources are the middle joints, which mimic nothing.
    target2source.push_back(static_cast<std::size_t>(
        std::find(targets.begin(), targets.end(), info.source_names[k]) - targets.begin()));
  }
  return {targets, limits,
          MimicJointKinematicAdaptor::from_indices(pin2target, pin2source, pin2mimic, target2source,
                                                   info.multipliers, info.offsets)};
}

enum class Method { kVector, kPosition, kDexPilot };

// Builds one of the three optimizers over the same targets and fingertips, then gives each the
// same adaptor and limits, so that the benchmarks differ only in the method and its own settings.
std::unique_ptr<OptimizerBase> make_optimizer(Method method, const RobotWrapper& robot, const Wiring& w) {
  std::vector<std::string> tips;
  for (const char* f : kFingers) tips.push_back(std::string(f) + "_tip");
  std::unique_ptr<OptimizerBase> opt;
  switch (method) {
    case Method::kVector:
      // The palm is repeated five times to pair one origin with each tip. The reference for this
      // method must hold tip minus palm in the same finger order.
      opt = std::make_unique<VectorOptimizer>(robot, w.targets, std::vector<std::string>(5, "palm"), tips,
                                              std::span<const std::uint64_t>(), 0.02, 0.004, 1.0);
      break;
    case Method::kPosition:
      opt = std::make_unique<PositionOptimizer>(robot, w.targets, tips, std::span<const std::uint64_t>(), 0.02,
                                                0.004);
      break;
    case Method::kDexPilot:
      opt = std::make_unique<DexPilotOptimizer>(robot, w.targets, tips, "palm", std::nullopt, 0.03, 0.004, 0.03,
                                                0.05, 1e-4, 0.03, 1.0);
      break;
  }
  // A clone leaves the adaptor in the wiring intact, since the wiring is only borrowed here.
  opt->set_adaptor(w.adaptor.clone());
  opt->set_joint_limit(w.limits);
  return opt;
}

// Reference values of frame `frame` of a smooth motion, from the hand's own kinematics,
// so that every frame is reachable.
std::vector<double> reference(Method method, OptimizerBase& opt, const Wiring& w, int frame) {
  const double t = 0.01 * frame;
  std::vector<double> x;
  for (std::size_t i = 0; i < w.limits.size(); ++i) {
    const double lo = w.limits[i].first;
    const double hi = w.limits[i].second;
    // Each joint swings about the middle of its range by 35% of the range, so it keeps clear of
    // its limits: with -0.3 to 1.6 it stays between -0.015 and 1.315. The phase of 0.7 per joint
    // keeps the joints from moving in step.
    x.push_back(lo + (hi - lo) * (0.5 + 0.35 * std::sin(1.3 * t + 0.7 * static_cast<double>(i))));
  }
  const std::size_t n = opt.dof_joint_names().size();
  std::vector<double> q = make_qpos(n, opt.idx_pin2fixed(), {}, opt.idx_pin2target(), x, &*opt.data.adaptor);
  std::vector<std::string> links;
  for (const char* f : kFingers) links.push_back(std::string(f) + "_tip");
  // The palm comes after the five tips, which makes it point 5 in the vectors below.
  links.push_back("palm");
  const auto p = *opt.link_positions(q, links);
  std::vector<double> ref;
  const auto push_vec = [&ref, &p](std::size_t a, std::size_t b) {
    for (int c = 0; c < 3; ++c) ref.push_back(p[a][static_cast<std::size_t>(c)] - p[b][static_cast<std::size_t>(c)]);
  };
  switch (method) {
    case Method::kVector:
      for (std::size_t i = 0; i < 5; ++i) push_vec(i, 5);
      break;
    case Method::kPosition:
      for (std::size_t i = 0; i < 5; ++i) ref.insert(ref.end(), p[i].begin(), p[i].end());
      break;
    case Method::kDexPilot:
      // The ten tip pairs come first, in the order 0-1, 0-2, 0-3, 0-4, 1-2 and so on, followed by
      // the five vectors from palm to tip. Each pair vector is the lower-numbered tip minus the
      // higher one.
      for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = i + 1; j < 5; ++j) push_vec(i, j);
      }
      for (std::size_t i = 0; i < 5; ++i) push_vec(i, 5);
      break;
  }
  return ref;
}

void BM_Evaluate(benchmark::State& state, Method method) {
  const RobotWrapper robot = make_hand();
  const Wiring w = wire(robot);
  std::unique_ptr<OptimizerBase> opt = make_optimizer(method, robot, w);
  const std::vector<double> ref = reference(method, *opt, w, 17);
  std::vector<double> last;
  // The middle of each joint's range serves as the previous solution, 0.65 for limits of -0.3 and
  // 1.6.
  for (const JointLimit& l : w.limits) last.push_back((l.first + l.second) * 0.5);
  opt->prepare(ref, {}, last);
  std::vector<double> x = last;
  std::vector<double> grad(x.size());
  std::size_t evaluations = 0;
  // Read after all the setup, so that only allocations made from the loop onwards are counted.
  const std::size_t before = g_allocations;
  for (auto _ : state) {
    // One joint moves per call, in turn, so no two successive calls see the same point. The step
    // is tiny: after 1.5 million calls each of the 15 joints has moved by about 0.0001.
    x[evaluations % x.size()] += 1e-9;
    benchmark::DoNotOptimize(opt->evaluate(x, grad));
    benchmark::DoNotOptimize(grad.data());
    ++evaluations;
  }
  // Taken before the counters are filled in, because adding entries to their map allocates too.
  const std::size_t allocations = g_allocations - before;
  state.counters["allocs_per_eval"] = static_cast<double>(allocations) / static_cast<double>(evaluations);
  state.counters["opt_dof"] = static_cast<double>(opt->opt_dof());
  state.counters["robot_dof"] = static_cast<double>(opt->dof_joint_names().size());
}

void BM_RetargetFrame(benchmark::State& state, Method method) {
  const RobotWrapper robot = make_hand();
  const Wiring w = wire(robot);
  std::unique_ptr<OptimizerBase> owned = make_optimizer(method, robot, w);
  // Ownership passes to the retargeter below, but the evaluation count is still needed after each
  // frame. The pointer stays valid as long as seq keeps this optimizer.
  OptimizerBase* opt = owned.get();
  constexpr int kFrames = 500;
  std::vector<std::vector<double>> refs;
  // All references are computed up front, which keeps their kinematics and allocations out of the
  // measurement. The 500 frames cover slightly more than one period of the sine, so going from
  // frame 499 back to frame 0 changes its angle by about 0.2 instead of the usual 0.013.
  for (int f = 0; f < kFrames; ++f) refs.push_back(reference(method, *opt, w, f));
  SeqRetargeting seq(std::move(owned), true, std::nullopt, w.limits);
  // An untimed first solve, so that the first timed frame already follows a previous solution.
  seq.retarget(refs[0], {});
  std::size_t frames = 0;
  std::size_t evaluations = 0;
  const std::size_t before = g_allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(seq.retarget(refs[frames % kFrames], {}));
    // The count covers the latest solve alone, so it has to be added up after every frame.
    evaluations += opt->last_evaluations();
    ++frames;
  }
  state.counters["evals_per_frame"] = static_cast<double>(evaluations) / static_cast<double>(frames);
  state.counters["allocs_per_frame"] = static_cast<double>(g_allocations - before) / static_cast<double>(frames);
}

// The second argument only labels the case in the report, as in BM_Evaluate/vector; the third is
// what the function receives.
BENCHMARK_CAPTURE(BM_Evaluate, vector, Method::kVector);
BENCHMARK_CAPTURE(BM_Evaluate, position, Method::kPosition);
BENCHMARK_CAPTURE(BM_Evaluate, dexpilot, Method::kDexPilot);
BENCHMARK_CAPTURE(BM_RetargetFrame, vector, Method::kVector)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RetargetFrame, position, Method::kPosition)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RetargetFrame, dexpilot, Method::kDexPilot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::bench

BENCHMARK_MAIN();
