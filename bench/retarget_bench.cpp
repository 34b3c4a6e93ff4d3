// The speed figures of every shipped configuration along a recorded motion: one objective
// evaluation with gradient, whole frames, evaluations per frame, the share of frame time
// spent outside NLopt's own work, and heap allocations (counted by a replaced operator new).
//
// Usage: retarget_bench MANIFEST [--out FILE.json] [--passes N] [--fingerprint FILE]
// MANIFEST lists one configuration a line: method, name, configuration file, motion file
// (one frame of reference values a line), as bench_python.py export writes it.
// --fingerprint writes the exact joint vectors of every frame and a few objective values and
// gradients (%.17g) instead of timing, to check that a speed change keeps every bit.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "optimizer.hpp"
#include "profiled_optimizer.hpp"
#include "retargeting_config.hpp"
#include "seq_retarget.hpp"

namespace {

using vorn::OptimizerBase;
using vorn::RetargetingConfig;
using vorn::SeqRetargeting;
using vorn::bench::ProfiledOptimizer;
using vorn::bench::wall_ns;

struct Entry {
  std::string method;
  std::string name;
  std::string config_path;
  std::string motion_path;
  std::vector<std::vector<double>> frames;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "retarget_bench: " << message << "\n";
  std::exit(2);
}

std::vector<Entry> read_manifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  std::vector<Entry> entries;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Entry e;
    if (!(words >> e.method >> e.name >> e.config_path >> e.motion_path)) continue;
    std::ifstream motion(e.motion_path);
    if (!motion) die("cannot read " + e.motion_path);
    std::string frame;
    while (std::getline(motion, frame)) {
      std::istringstream values(frame);
      std::vector<double> v;
      double x = 0.0;
      while (values >> x) v.push_back(x);
      e.frames.push_back(std::move(v));
    }
    if (e.frames.empty()) die("no frames in " + e.motion_path);
    entries.push_back(std::move(e));
  }
  return entries;
}

SeqRetargeting build(const Entry& e) {
  vorn::Result<RetargetingConfig> config = RetargetingConfig::load_from_file(e.config_path);
  if (!config) die(e.config_path + ": " + config.error());
  vorn::Result<SeqRetargeting> seq = RetargetingConfig::build(std::move(*config));
  if (!seq) die(e.config_path + ": " + seq.error());
  return std::move(*seq);
}

OptimizerBase& base_of(SeqRetargeting& seq) {
  auto* base = dynamic_cast<OptimizerBase*>(seq.optimizer.get());
  if (base == nullptr) die("optimizer is not an OptimizerBase");
  return *base;
}

std::int64_t cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// ---------------------------------------------------------------------------- fingerprint

void fingerprint(const std::vector<Entry>& entries, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) die("cannot write " + path);
  for (const Entry& e : entries) {
    SeqRetargeting seq = build(e);
    OptimizerBase& opt = base_of(seq);
    std::vector<std::vector<double>> answers;
    for (std::size_t f = 0; f < e.frames.size(); ++f) {
      const std::vector<double> q = seq.retarget(e.frames[f], {});
      answers.push_back(seq.last_qpos);
      std::fprintf(out, "%s/%s frame %zu evals %zu:", e.method.c_str(), e.name.c_str(), f, opt.last_evaluations());
      for (const double v : q) std::fprintf(out, " %.17g", v);
      std::fprintf(out, "\n");
    }
    // Objective values and gradients at the start point and at points around it.
    for (std::size_t f = 1; f < e.frames.size(); f += e.frames.size() / 7) {
      opt.prepare(e.frames[f], {}, answers[f - 1]);
      std::vector<double> x(opt.start_point().begin(), opt.start_point().end());
      std::vector<double> grad(x.size());
      for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.01 * static_cast<double>((static_cast<int>(i) + k) % 3 - 1);
        const double cost = opt.evaluate(x, grad);
        const double cost_only = opt.evaluate(x, {});
        std::fprintf(out, "%s/%s eval %zu.%d: %.17g %.17g |", e.method.c_str(), e.name.c_str(), f, k, cost, cost_only);
        for (const double g : grad) std::fprintf(out, " %.17g", g);
        std::fprintf(out, "\n");
      }
    }
  }
  std::fclose(out);
}

// ---------------------------------------------------------------------------- timing

struct Figures {
  std::string method, name, motion;
  std::size_t robot_dof = 0, opt_dof = 0, frames = 0, passes = 0;
  double evals_per_frame = 0;
  double eval_ns = 0;            // one evaluation with gradient, direct calls
  double eval_ns_in_solve = 0;   // objective time per evaluation inside the solves
  double allocs_per_eval = 0;    // direct calls
  double allocs_per_eval_in_solve = 0;
  double allocs_per_frame = 0;   // the whole SeqRetargeting::retarget call
  double us_per_frame_wall = 0, us_per_frame_cpu = 0;
  double us_per_frame_wall_min = 0, us_per_frame_cpu_min = 0;  // the fastest pass: least disturbed by load
  double share_objective = 0;    // of frame time, in our objective
  double share_outside_nlopt = 0;  // of frame time, outside NLopt's own work
  double frame_max_us = 0;       // the slowest single frame, median over passes
};

// One objective evaluation with gradient, at points the solver visits: at several frames
// of the motion, the start point of the frame and small steps around it.
void time_evaluations(const Entry& e, Figures& fig, int repetitions) {
  SeqRetargeting seq = build(e);
  OptimizerBase& opt = base_of(seq);
  constexpr std::size_t kSampleFrames = 16;
  constexpr int kEvalsPerFrame = 64;
  const std::size_t step = std::max<std::size_t>(1, e.frames.size() / kSampleFrames);
  struct Sample {
    std::size_t frame;
    std::vector<double> last;
  };
  std::vector<Sample> samples;
  for (std::size_t f = 0; f < e.frames.size(); ++f) {
    const std::vector<double> last = seq.last_qpos;
    seq.retarget(e.frames[f], {});
    if (f % step == step / 2 && samples.size() < kSampleFrames) samples.push_back({f, last});
  }
  std::vector<double> per_eval;
  std::size_t allocations = 0;
  std::size_t evaluations = 0;
  std::vector<double> x(opt.opt_dof());
  std::vector<double> grad(opt.opt_dof());
  for (int r = 0; r < repetitions; ++r) {
    std::int64_t ns = 0;
    std::size_t n = 0;
    for (const Sample& s : samples) {
      opt.prepare(e.frames[s.frame], {}, s.last);
      std::copy(opt.start_point().begin(), opt.start_point().end(), x.begin());
      const std::size_t before = g_allocations;
      const std::int64_t t0 = wall_ns();
      for (int k = 0; k < kEvalsPerFrame; ++k) {
        // Every joint moves between evaluations, as in the solver's line searches, so no
        // part of the kinematics can be reused from the evaluation before.
        for (std::size_t i = 0; i < x.size(); ++i) {
          x[i] = opt.start_point()[i] + 1e-4 * static_cast<double>((k + static_cast<int>(i)) % 5 - 2 + k % 3);
        }
        benchmark::DoNotOptimize(opt.evaluate(x, grad));
        benchmark::DoNotOptimize(grad.data());
      }
      ns += wall_ns() - t0;
      allocations += g_allocations - before;
      n += kEvalsPerFrame;
    }
    evaluations += n;
    per_eval.push_back(static_cast<double>(ns) / static_cast<double>(n));
  }
  fig.eval_ns = median(per_eval);
  fig.allocs_per_eval = static_cast<double>(allocations) / static_cast<double>(evaluations);
}

// Puts a ProfiledOptimizer in place of the retargeter's optimizer and returns it.
ProfiledOptimizer& profile_solves(SeqRetargeting& seq) {
  auto profiled = std::make_unique<ProfiledOptimizer>(std::move(seq.optimizer), g_allocations);
  ProfiledOptimizer& ref = *profiled;
  seq.optimizer = std::move(profiled);
  return ref;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The shares come from profiled solves, so they must be the library's solves to the bit:
// the whole motion once both ways, every frame's joint vector and evaluation count compared.
void check_profiled_solves(const Entry& e) {
  SeqRetargeting plain = build(e);
  SeqRetargeting profiled = build(e);
  const OptimizerBase& opt = base_of(plain);
  const ProfiledOptimizer& profiled_opt = profile_solves(profiled);
  for (std::size_t f = 0; f < e.frames.size(); ++f) {
    const std::vector<double> q = plain.retarget(e.frames[f], {});
    const std::vector<double> q_profiled = profiled.retarget(e.frames[f], {});
    if (!same_bits(q, q_profiled) || !same_bits(plain.last_qpos, profiled.last_qpos) ||
        opt.last_evaluations() != profiled_opt.last_evaluations()) {
      die(e.method + "/" + e.name + ": the profiled solve departs from retarget at frame " + std::to_string(f));
    }
  }
}

// Whole frames: every pass builds a fresh retargeter (untimed) and runs the motion, so all
// passes repeat the same solves. Plain passes give the frame time; profiled passes, whose
// solves time every objective call (see ProfiledOptimizer), give the shares.
void time_frames(const Entry& e, Figures& fig, int passes) {
  check_profiled_solves(e);
  std::vector<double> wall, cpu, slowest, share_obj, share_out, obj_per_eval;
  std::size_t evaluations = 0, frame_allocations = 0, obj_allocations = 0, profiled_evals = 0;
  const std::size_t frames = e.frames.size();
  for (int p = 0; p < 2 * passes; ++p) {
    const bool profiled = p % 2 == 1;
    SeqRetargeting seq = build(e);
    // The plain solves' evaluation count; profiled passes count in their profile instead.
    const OptimizerBase& opt = base_of(seq);
    fig.robot_dof = seq.optimizer->robot_dof();
    fig.opt_dof = opt.opt_dof();
    const vorn::bench::SolveProfile* profile = profiled ? &profile_solves(seq).profile : nullptr;
    std::int64_t max_frame = 0;
    std::size_t evals = 0;
    const std::size_t alloc_before = g_allocations;
    const std::int64_t w0 = wall_ns();
    const std::int64_t c0 = cpu_ns();
    for (const std::vector<double>& ref : e.frames) {
      const std::int64_t f0 = wall_ns();
      benchmark::DoNotOptimize(seq.retarget(ref, {}));
      max_frame = std::max(max_frame, wall_ns() - f0);
      evals += opt.last_evaluations();
    }
    const std::int64_t c1 = cpu_ns();
    const std::int64_t w1 = wall_ns();
    if (profile != nullptr) {
      const double total = static_cast<double>(w1 - w0);
      const double nlopt_own = static_cast<double>(profile->minimize_ns - profile->objective_ns);
      share_obj.push_back(static_cast<double>(profile->objective_ns) / total);
      share_out.push_back((total - nlopt_own) / total);
      obj_per_eval.push_back(static_cast<double>(profile->objective_ns) / static_cast<double>(profile->evaluations));
      obj_allocations += profile->objective_allocations;
      profiled_evals += profile->evaluations;
    } else {
      wall.push_back(static_cast<double>(w1 - w0) / 1e3 / static_cast<double>(frames));
      cpu.push_back(static_cast<double>(c1 - c0) / 1e3 / static_cast<double>(frames));
      slowest.push_back(static_cast<double>(max_frame) / 1e3);
      evaluations += evals;
      frame_allocations += g_allocations - alloc_before;
    }
  }
  fig.frames = frames;
  fig.passes = static_cast<std::size_t>(passes);
  fig.us_per_frame_wall = median(wall);
  fig.us_per_frame_cpu = median(cpu);
  fig.us_per_frame_wall_min = *std::min_element(wall.begin(), wall.end());
  fig.us_per_frame_cpu_min = *std::min_element(cpu.begin(), cpu.end());
  fig.frame_max_us = median(slowest);
  fig.share_objective = median(share_obj);
  fig.share_outside_nlopt = median(share_out);
  fig.eval_ns_in_solve = median(obj_per_eval);
  fig.evals_per_frame = static_cast<double>(evaluations) / static_cast<double>(frames * static_cast<std::size_t>(passes));
  fig.allocs_per_frame = static_cast<double>(frame_allocations) / static_cast<double>(frames * static_cast<std::size_t>(passes));
  fig.allocs_per_eval_in_solve = static_cast<double>(obj_allocations) / static_cast<double>(profiled_evals);
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_json(const std::string& path, const std::vector<Figures>& all, const double load[3]) {
  std::ofstream out(path);
  if (!out) die("cannot write " + path);
  out.precision(17);
  out << "{\n  \"load_average\": [" << load[0] << ", " << load[1] << ", " << load[2] << "],\n";
  out << "  \"motion\": \"generated human motion (examples/hand_motion.py, 12 s at 50 fps, seed 0)\",\n";
  out << "  \"configs\": [\n";
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Figures& f = all[i];
    out << "    {\"method\": " << json_string(f.method) << ", \"name\": " << json_string(f.name)
        << ", \"motion\": " << json_string(f.motion) << ", \"robot_dof\": " << f.robot_dof
        << ", \"opt_dof\": " << f.opt_dof << ", \"frames\": " << f.frames << ", \"passes\": " << f.passes
        << ", \"evals_per_frame\": " << f.evals_per_frame << ", \"eval_ns\": " << f.eval_ns
        << ", \"eval_ns_in_solve\": " << f.eval_ns_in_solve << ", \"allocs_per_eval\": " << f.allocs_per_eval
        << ", \"allocs_per_eval_in_solve\": " << f.allocs_per_eval_in_solve
        << ", \"allocs_per_frame\": " << f.allocs_per_frame << ", \"us_per_frame_wall\": " << f.us_per_frame_wall
        << ", \"us_per_frame_cpu\": " << f.us_per_frame_cpu << ", \"us_per_frame_wall_min\": " << f.us_per_frame_wall_min
        << ", \"us_per_frame_cpu_min\": " << f.us_per_frame_cpu_min << ", \"frame_max_us\": " << f.frame_max_us
        << ", \"share_objective\": " << f.share_objective
        << ", \"share_outside_nlopt\": " << f.share_outside_nlopt << "}" << (i + 1 < all.size() ? "," : "") << "\n";
  }
  out << "  ]\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string manifest, out_path, fingerprint_path;
  int passes = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--out") {
      out_path = value();
    } else if (arg == "--passes") {
      passes = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--fingerprint") {
      fingerprint_path = value();
    } else if (manifest.empty()) {
      manifest = arg;
    } else {
      die("unexpected argument " + arg);
    }
  }
  if (manifest.empty()) die("usage: retarget_bench MANIFEST [--out FILE.json] [--passes N] [--fingerprint FILE]");
  const std::vector<Entry> entries = read_manifest(manifest);
  if (!fingerprint_path.empty()) {
    fingerprint(entries, fingerprint_path);
    return 0;
  }

  std::vector<Figures> all;
  for (const Entry& e : entries) {
    Figures fig;
    fig.method = e.method;
    fig.name = e.name;
    fig.motion = e.motion_path;
    time_evaluations(e, fig, 3 * passes);
    time_frames(e, fig, passes);
    all.push_back(fig);
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;

  std::printf("Motion: generated human motion (examples/hand_motion.py), %zu frames; medians of %d passes\n",
              entries.empty() ? std::size_t{0} : entries[0].frames.size(), passes);
  std::printf("Load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("%-26s %4s %4s %8s %8s %8s %9s %9s %9s %8s %8s\n", "config", "dof", "opt", "evals/fr", "ns/eval",
              "ns/evalS", "us/frame", "cpu us/fr", "objective", "outside", "allocs/e");
  for (const Figures& f : all) {
    const std::string label = f.method + "/" + f.name;
    std::printf("%-26s %4zu %4zu %8.1f %8.0f %8.0f %9.1f %9.1f %8.1f%% %7.1f%% %8.3g\n", label.c_str(), f.robot_dof,
                f.opt_dof, f.evals_per_frame, f.eval_ns, f.eval_ns_in_solve, f.us_per_frame_wall, f.us_per_frame_cpu,
                100.0 * f.share_objective, 100.0 * f.share_outside_nlopt,
                std::max(f.allocs_per_eval, f.allocs_per_eval_in_solve));
  }
  std::printf("ns/eval: one evaluation with gradient, direct calls; ns/evalS: the same inside the solves "
              "(timer included);\noutside: share of frame time outside NLopt's own work (objective, "
              "assembly, filter); allocs/e: heap allocations per evaluation.\n");
  if (!out_path.empty()) write_json(out_path, all, load);
  return 0;
}
