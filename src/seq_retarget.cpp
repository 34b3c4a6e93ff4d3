// The retargeter of one motion sequence.
#include "seq_retarget.hpp"

#include <cmath>
#include <utility>

#include "internal_error.hpp"

namespace vorn {

namespace {

// Limits of (-0.5, 1.5) give 0.5; the result keeps the order of the limits.
std::vector<double> midpoints(const std::vector<JointLimit>& limits) {
  std::vector<double> mid;
  mid.reserve(limits.size());
  for (const JointLimit& limit : limits) mid.push_back((limit.first + limit.second) * 0.5);
  return mid;
}

}  // namespace

// The initialisers run in declaration order, so joint_limits must stay declared before last_qpos.
// The this-> is needed because the parameter of the same name has already been moved from.
SeqRetargeting::SeqRetargeting(std::unique_ptr<Optimizer> optimizer, bool has_joint_limits,
                               std::optional<LPFilter> filter, std::vector<JointLimit> joint_limits)
    : optimizer(std::move(optimizer)),
      joint_limits(std::move(joint_limits)),
      last_qpos(midpoints(this->joint_limits)),
      filter(std::move(filter)),
      has_joint_limits(has_joint_limits) {
  VORN_CHECK(this->optimizer != nullptr, "SeqRetargeting needs an optimizer");
}

Optimizer& SeqRetargeting::checked_optimizer() const {
  VORN_CHECK(optimizer != nullptr, "SeqRetargeting has no optimizer");
  return *optimizer;
}

std::vector<double> SeqRetargeting::retarget(std::span<const double> ref_value,
                                             std::span<const double> fixed_qpos) {
  const std::size_t n_start = std::min(joint_limits.size(), last_qpos.size());
  std::vector<double> start(n_start);
  // set_qpos stores values unclamped, so the warm start is brought into range here: 1.8 with
  // limits (0, 1.5) starts at 1.5, and a NaN starts at the lower limit.
  for (std::size_t i = 0; i < n_start; ++i) {
    // fmax/fmin are IEEE maxNum/minNum: a single NaN operand yields the other one.
    start[i] = std::fmin(std::fmax(last_qpos[i], joint_limits[i].first), joint_limits[i].second);
  }
  Optimizer& opt = checked_optimizer();
  std::vector<double> answer = opt.retarget(ref_value, fixed_qpos, start);
  // Stored only after the solve returns, so a throw from it keeps the old warm start, and before
  // filtering, so smoothing does not feed into the next solve.
  last_qpos = answer;

  std::vector<double> qpos(opt.robot_dof(), 0.0);
  const std::span<const std::size_t> fixed = opt.idx_pin2fixed();
  // Fixed joints without a given value keep the 0 from the initial fill.
  for (std::size_t i = 0; i < fixed.size() && i < fixed_qpos.size(); ++i) {
    checked_at(qpos, fixed[i], "qpos") = fixed_qpos[i];
  }
  const std::span<const std::size_t> target = opt.idx_pin2target();
  for (std::size_t i = 0; i < target.size(); ++i) {
    // Scatters by index: targets {2, 0} with answer {0.3, 0.7} set qpos[2] to 0.3 and qpos[0] to
    // 0.7.
    checked_at(qpos, target[i], "qpos") = checked_at(answer, i, "optimizer answer");
  }
  // Must follow both loops, since mimic joints are computed from entries these fill.
  opt.apply_adaptor_forward(qpos);
  if (filter) return filter->next(qpos);
  return qpos;
}

void SeqRetargeting::reset() { last_qpos = midpoints(joint_limits); }

std::vector<double> SeqRetargeting::get_qpos(std::optional<std::span<const double>> fixed_qpos) const {
  const Optimizer& opt = checked_optimizer();
  std::vector<double> qpos(opt.robot_dof(), 0.0);
  const std::span<const std::size_t> target = opt.idx_pin2target();
  for (std::size_t i = 0; i < target.size(); ++i) {
    checked_at(qpos, target[i], "qpos") = checked_at(last_qpos, i, "last_qpos");
  }
  if (fixed_qpos) {
    const std::span<const std::size_t> fixed = opt.idx_pin2fixed();
    for (std::size_t i = 0; i < fixed.size() && i < fixed_qpos->size(); ++i) {
      checked_at(qpos, fixed[i], "qpos") = (*fixed_qpos)[i];
    }
  }
  opt.apply_adaptor_forward(qpos);
  return qpos;
}

void SeqRetargeting::set_qpos(std::span<const double> robot_qpos) {
  const std::span<const std::size_t> target = checked_optimizer().idx_pin2target();
  for (std::size_t i = 0; i < target.size(); ++i) {
    // The inverse of the scatter in get_qpos; a joint beyond the end of a short robot_qpos keeps
    // its previous warm-start value.
    if (target[i] < robot_qpos.size()) checked_at(last_qpos, i, "last_qpos") = robot_qpos[target[i]];
  }
}

}  // namespace vorn
