// The state and operations the three optimizers share: joint-vector assembly, reduced
// Jacobians, the smooth-L1 loss, the regularisation term, the solve skeleton and the
// link-vector objective of the vector and DexPilot methods.
#include "optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "internal_error.hpp"

namespace vorn {

// Turns a vector x of optimised joint values into a cost and gradient for the solver.
// prepare_frame stores the held values, the previous pose and the start point, which solve and its
// evaluations then read, so it has to come first. Each evaluation builds the full joint vector,
// lets the adaptor write the mimic joints, runs forward kinematics, sums a smooth-L1 loss over
// link vectors and carries its gradient back through link Jacobians. The Jacobian columns that can
// matter are planned per link ahead of time and planned again when an adaptor is set.
OptimizerData OptimizerData::create(RobotWrapper robot,
                                    std::span<const std::string> target_joint_names) {
  // Read before the robot is moved into data, since the parameter is not usable for this
  // afterwards.
  const std::vector<std::string> dof_names = robot.dof_joint_names();
  OptimizerData data{std::move(robot), {}, {}, {}, {}, {}, std::nullopt, 0};
  data.idx_pin2target.reserve(target_joint_names.size());
  for (const std::string& name : target_joint_names) {
    // The first match, so a repeated DOF name resolves like a list search would.
    const auto it = std::find(dof_names.begin(), dof_names.end(), name);
    if (it == dof_names.end()) raise_internal("Joint ", name, " not found in robot");
    data.idx_pin2target.push_back(static_cast<std::size_t>(it - dof_names.begin()));
  }
  // Every DOF that was not named is held, in DOF order. With DOFs a, b, c and targets {c, a},
  // idx_pin2target is {2, 0} and idx_pin2fixed is {1}.
  for (std::size_t i = 0; i < dof_names.size(); ++i) {
    if (std::find(data.idx_pin2target.begin(), data.idx_pin2target.end(), i) ==
        data.idx_pin2target.end()) {
      data.idx_pin2fixed.push_back(i);
    }
  }
  // Wide finite bounds stand in until set_joint_limit narrows them, so both lists have opt_dof
  // entries from the start.
  data.lower_bounds.assign(target_joint_names.size(), -10000.0);
  data.upper_bounds.assign(target_joint_names.size(), 10000.0);
  data.target_joint_names.assign(target_joint_names.begin(), target_joint_names.end());
  data.opt_dof = target_joint_names.size();
  return data;
}

// A wrong length or an unknown link comes back as a failed Result, not as an exception. The call
// reruns forward kinematics and so replaces the robot's cached poses; evaluations are unaffected
// because each one recomputes them for its own x.
Result<std::vector<Point3>> OptimizerData::link_positions(std::span<const double> qpos,
                                                          std::span<const std::string> link_names) {
  if (qpos.size() != robot.robot_dof()) {
    return fail(str_cat("Expected qpos length ", robot.robot_dof(), ", got ", qpos.size()));
  }
  // Works on a copy because forward_qpos overwrites the mimic entries and the caller's values are
  // read-only.
  std::vector<double> q(qpos.begin(), qpos.end());
  if (adaptor) adaptor->forward_qpos(q);
  robot.compute_forward_kinematics(q);
  std::vector<Point3> positions;
  positions.reserve(link_names.size());
  for (const std::string& name : link_names) {
    const auto it = robot.link_index.find(name);
    if (it == robot.link_index.end()) return fail(str_cat("Link ", name, " not found"));
    const Eigen::Vector3d p = robot.link_position_cached(it->second);
    positions.push_back({p.x(), p.y(), p.z()});
  }
  return positions;
}

OptimizerBase::OptimizerBase(OptimizerData data) : OptimizerBase(std::move(data), SlsqpSettings{}) {}

// The sizes come from the member data, not from d, which has been moved from. This relies on data
// being declared ahead of the members that read it.
OptimizerBase::OptimizerBase(OptimizerData d, SlsqpSettings settings)
    : data(std::move(d)),
      solver_(data.opt_dof, settings),
      q_(data.robot.robot_dof(), 0.0),
      prev_(data.opt_dof, 0.0),
      x_(data.opt_dof, 0.0) {
  // Held values never outnumber the DOF joints, so prepare never grows this buffer.
  fixed_values_.reserve(data.robot.robot_dof());
}

namespace {
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
}  // namespace

// Gives each distinct link one slot holding its joint path and Jacobian buffer. add_link_gradient
// accepts only links planned here, and a new call discards the earlier plan.
void OptimizerBase::plan_gradient_links(std::span<const std::size_t> links) {
  const RobotWrapper& robot = data.robot;
  const auto n_dof = static_cast<Eigen::Index>(robot.robot_dof());
  gradient_slot_.assign(robot.urdf.links.size(), kNoSlot);
  link_gradients_.clear();
  for (const std::size_t link : links) {
    std::uint32_t& slot = checked_at(gradient_slot_, link, "robot links");
    // A link listed twice shares the slot it already has.
    if (slot != kNoSlot) continue;
    slot = static_cast<std::uint32_t>(link_gradients_.size());
    // The buffer starts at zero and later updates are asked only for the path columns, so the
    // columns off the path keep reading as zero.
    link_gradients_.push_back({robot.jacobian_path(link), Eigen::Matrix3Xd::Zero(3, n_dof), 0, 0});
  }
  build_gradient_columns();
}

// A reduced column that reads none of the link's path columns is exactly +0. The ones that
// read one are found by folding a Jacobian that is NaN on the path and +0 elsewhere; a
// non-finite multiplier makes a column NaN too, and such a column must be kept. Index lists
// that the full fold would refuse leave only its error, which every gradient then raises.
void OptimizerBase::build_gradient_columns() {
  const std::size_t n_dof = data.robot.robot_dof();
  const auto opt_dof = static_cast<std::uint32_t>(data.opt_dof);
  // The list opens with all columns 0 to opt_dof - 1, the range used for a non-finite gradient,
  // and the per-link lists follow. With opt_dof 3 and a first link that depends on columns 0 and
  // 2, it becomes {0, 1, 2, 0, 2} and that link's range is [3, 5).
  gradient_columns_.resize(opt_dof);
  std::iota(gradient_columns_.begin(), gradient_columns_.end(), 0u);
  gradient_problem_.clear();
  // Emptied before the early return below, so no range from a previous plan can point into the
  // rebuilt list.
  for (LinkGradient& link : link_gradients_) link.column_begin = link.column_end = 0;

  const MimicJointKinematicAdaptor* adaptor = data.adaptor ? &*data.adaptor : nullptr;
  if (adaptor != nullptr) {
    const std::size_t t = adaptor->idx_pin2target().size();
    // The problem is recorded, not thrown, so setting an adaptor or evaluating without a gradient
    // does not raise it.
    if (auto problem = adaptor->fold_problem(n_dof)) {
      gradient_problem_ = std::move(*problem);
    } else if (t < data.opt_dof) {
      gradient_problem_ = str_cat("Reduced Jacobian has ", t, " columns for ", data.opt_dof, " optimised joints");
    }
  } else {
    // In the order target_jacobian meets them.
    const std::vector<std::size_t>& pin2target = data.idx_pin2target;
    for (std::size_t i = 0; i < pin2target.size() && gradient_problem_.empty(); ++i) {
      if (i >= data.opt_dof) {
        gradient_problem_ = index_error_text(i, data.opt_dof, "target Jacobian columns");
      } else if (pin2target[i] >= n_dof) {
        gradient_problem_ = index_error_text(pin2target[i], n_dof, "link Jacobian columns");
      }
    }
  }
  if (!gradient_problem_.empty()) return;

  // One marker matrix serves all links; each link's marks are cleared again at the end of its
  // turn, or the next link would inherit its columns.
  Eigen::Matrix3Xd marks = Eigen::Matrix3Xd::Zero(3, static_cast<Eigen::Index>(n_dof));
  const auto mark = [&marks](std::uint32_t l, double value) {
    check_index(l, static_cast<std::size_t>(marks.cols()), "Jacobian columns");
    marks.col(l).setConstant(value);
  };
  for (LinkGradient& link : link_gradients_) {
    // NaN survives multiplication by 0 and cannot cancel in a sum, so a dependency is found even
    // where the multipliers are 0 or add up to 0. Marking with ones would miss those columns.
    for (const std::uint32_t l : link.path) mark(l, std::numeric_limits<double>::quiet_NaN());
    link.column_begin = static_cast<std::uint32_t>(gradient_columns_.size());
    for (std::uint32_t c = 0; c < opt_dof; ++c) {
      if (target_jacobian_column(marks, data.idx_pin2target, adaptor, c).hasNaN()) gradient_columns_.push_back(c);
    }
    link.column_end = static_cast<std::uint32_t>(gradient_columns_.size());
    for (const std::uint32_t l : link.path) mark(l, 0.0);
  }
}

std::size_t OptimizerBase::opt_dof() const { return data.opt_dof; }

std::span<const std::size_t> OptimizerBase::idx_pin2target() const { return data.idx_pin2target; }

std::span<const std::size_t> OptimizerBase::idx_pin2fixed() const { return data.idx_pin2fixed; }

// Each bound is moved outward by 0.001, so limits of 0 and 1.5 become -0.001 and 1.501, and a
// joint with equal limits keeps an interval 0.002 wide. Surplus limits are ignored; joints without
// one keep their current bounds.
void OptimizerBase::set_joint_limit(std::span<const JointLimit> limits) {
  const std::size_t n = std::min(limits.size(), data.opt_dof);
  for (std::size_t i = 0; i < n; ++i) {
    checked_at(data.lower_bounds, i, "lower_bounds") = limits[i].first - 0.001;
    checked_at(data.upper_bounds, i, "upper_bounds") = limits[i].second + 0.001;
  }
}

// Mimic joints leave the held list because their sources determine them. This shifts the meaning
// of fixed_qpos: with held joints {1, 3, 5} and mimic joint 3 the list becomes {1, 5}, so the
// second held value now belongs to joint 5. Removed entries do not come back if another adaptor is
// set later.
void OptimizerBase::set_adaptor(MimicJointKinematicAdaptor adaptor) {
  const std::vector<std::size_t>& mimic = adaptor.idx_pin2mimic();
  std::erase_if(data.idx_pin2fixed, [&mimic](std::size_t index) {
    return std::find(mimic.begin(), mimic.end(), index) != mimic.end();
  });
  // The local mimic refers into adaptor, so the move has to wait until the erase is done.
  data.adaptor.emplace(std::move(adaptor));
  // Folding changes which reduced columns depend on a link's path, so the lists made under the
  // previous mapping no longer hold.
  build_gradient_columns();
}

void OptimizerBase::apply_adaptor_forward(std::span<double> qpos) const {
  if (data.adaptor) data.adaptor->forward_qpos(qpos);
}

std::vector<std::string> OptimizerBase::dof_joint_names() const {
  return data.robot.dof_joint_names();
}

std::vector<std::string> OptimizerBase::link_names() const {
  std::vector<std::string> names;
  names.reserve(data.robot.urdf.links.size());
  for (const LinkSpec& link : data.robot.urdf.links) names.push_back(link.name);
  return names;
}

Result<std::vector<Point3>> OptimizerBase::link_positions(std::span<const double> qpos,
                                                          std::span<const std::string> link_names) {
  return data.link_positions(qpos, link_names);
}

void OptimizerBase::prepare_frame(std::span<const double> fixed_qpos,
                                  std::span<const double> last_qpos) {
  // Surplus held values are never read; the missing ones are zero in make_qpos either way.
  const std::size_t n_fixed = std::min(fixed_qpos.size(), data.idx_pin2fixed.size());
  // Staying within the reserved capacity means the assign below does not reallocate.
  VORN_CHECK(n_fixed <= fixed_values_.capacity(), "More held joints (", n_fixed,
             ") than DOF joints (", fixed_values_.capacity(), ")");
  fixed_values_.assign(fixed_qpos.begin(), fixed_qpos.begin() + static_cast<std::ptrdiff_t>(n_fixed));

  // The pull is toward last_qpos as given, even when the start point falls back to zeros.
  for (std::size_t i = 0; i < data.opt_dof; ++i) {
    prev_[i] = i < last_qpos.size() ? last_qpos[i] : 0.0;
  }
  // Only a last_qpos of exactly opt_dof values serves as the start. With opt_dof 3 and last_qpos
  // {0.2, 0.4}, prev_ becomes {0.2, 0.4, 0} while the start is three zeros, clamped to the bounds.
  const bool warm = last_qpos.size() == data.opt_dof;
  for (std::size_t i = 0; i < data.opt_dof; ++i) {
    const double x0 = warm ? last_qpos[i] : 0.0;
    // fmax/fmin return the other operand for a single NaN: a NaN start takes the lower
    // bound, a NaN bound is ignored, and lower > upper yields the upper bound.
    x_[i] = std::fmin(std::fmax(x0, checked_at(data.lower_bounds, i, "lower_bounds")),
                      checked_at(data.upper_bounds, i, "upper_bounds"));
  }
}

// An empty gradient is valid and means that only the cost is wanted.
void OptimizerBase::check_objective_arguments(std::span<const double> x,
                                              std::span<const double> grad) const {
  VORN_CHECK(x.size() == data.opt_dof && (grad.empty() || grad.size() == data.opt_dof),
             "Objective given ", x.size(), " values and a gradient of ", grad.size(), " for ",
             data.opt_dof, " optimised joints");
}

// The gradient is cleared first because the later steps only add to it. Kinematics must run before
// any link position or Jacobian is read, and the return value tells the caller whether a gradient
// is wanted.
bool OptimizerBase::begin_evaluation(std::span<const double> x, std::span<double> grad) {
  check_objective_arguments(x, grad);
  std::fill(grad.begin(), grad.end(), 0.0);
  compute_kinematics(x);
  return !grad.empty();
}

// Rebuilds q_ completely each time, so nothing from the previous evaluation's x carries over.
void OptimizerBase::compute_kinematics(std::span<const double> x) {
  make_qpos(data.idx_pin2fixed, fixed_values_, data.idx_pin2target, x,
            data.adaptor ? &*data.adaptor : nullptr, q_);
  data.robot.compute_forward_kinematics(q_);
}

// Adds the link's share of the chain rule, its Jacobian transposed times g_link, to grad. The
// Jacobian call takes no joint vector, so the kinematics must already have been computed for the
// same x.
void OptimizerBase::add_link_gradient(std::size_t link, const Eigen::Vector3d& g_link,
                                      std::span<double> grad) {
  const std::uint32_t slot = checked_at(gradient_slot_, link, "robot links");
  VORN_CHECK(slot != kNoSlot, "Link ", link, " has no gradient plan");
  if (!gradient_problem_.empty()) [[unlikely]] raise_internal(gradient_problem_);
  LinkGradient& plan = checked_at(link_gradients_, slot, "planned links");
  data.robot.compute_jacobian_columns(link, plan.path, plan.J_link);
  const double gx = g_link.x();
  const double gy = g_link.y();
  const double gz = g_link.z();
  // An unlisted column is +0 and adds +0 * g: nothing for a finite g (a gradient sum that
  // starts at +0 is never -0), NaN otherwise, so a non-finite g takes every column.
  const bool finite = std::isfinite(gx) && std::isfinite(gy) && std::isfinite(gz);
  const std::uint32_t begin = finite ? plan.column_begin : 0;
  const std::uint32_t end = finite ? plan.column_end : static_cast<std::uint32_t>(data.opt_dof);
  const MimicJointKinematicAdaptor* adaptor = data.adaptor ? &*data.adaptor : nullptr;
  for (std::uint32_t p = begin; p < end; ++p) {
    const std::uint32_t c = checked_at(gradient_columns_, p, "gradient columns");
    const Eigen::Vector3d j = target_jacobian_column(plan.J_link, data.idx_pin2target, adaptor, c);
    double& g = checked_at(grad, c, "gradient");
    // The grouping fixes the order of the additions; floating-point sums depend on it, so
    // regrouping can change the last bits of the gradient.
    g = ((g + j.x() * gx) + j.y() * gy) + j.z() * gz;
  }
}

// Adds weight * d * d per joint to the cost and its derivative 2 * weight * d to the gradient,
// where d is the distance from the previous pose. With weight 0.5, x 1.2 and previous value 1.0,
// that is 0.02 and 0.2.
double OptimizerBase::add_regularisation(double cost, double weight, std::span<const double> x,
                                         std::span<double> grad) const {
  // A NaN weight is not 0 and so poisons cost and gradient, as it should.
  if (weight == 0.0) return cost;
  check_objective_arguments(x, grad);
  for (std::size_t i = 0; i < data.opt_dof; ++i) {
    const double d = x[i] - prev_[i];
    cost += (weight * d) * d;
    if (!grad.empty()) grad[i] += d * (weight + weight);
  }
  return cost;
}

// The two steps communicate only through members: prepare stores the frame's inputs and solve
// reads them.
std::vector<double> OptimizerBase::retarget(std::span<const double> ref_value,
                                            std::span<const double> fixed_qpos,
                                            std::span<const double> last_qpos) {
  prepare(ref_value, fixed_qpos, last_qpos);
  return solve();
}

// x_ is both the start point and the place where the solver leaves its answer, so another solve
// without a new prepare would start from the previous result. With no optimised joints the result
// is empty and the solver is not called.
std::vector<double> OptimizerBase::solve() {
  if (data.opt_dof == 0) return {};
  // The lambda captures nothing and receives the object through context. The cast must name
  // OptimizerBase, the type of the pointer passed below; the virtual evaluate then reaches the
  // concrete method.
  const SlsqpSolver::Function objective = [](void* context, std::span<const double> x,
                                             std::span<double> grad) {
    return static_cast<OptimizerBase*>(context)->evaluate(x, grad);
  };
  // The status is not read: the point NLopt leaves is the answer whatever the outcome.
  solver_.minimize(objective, this, data.lower_bounds, data.upper_bounds, x_);
  return x_;
}

// Numbers the distinct link names by first appearance, origins before tasks, so a shared link is
// computed once. Origins {palm, palm} and tasks {thumb, index} give origin indices {0, 0}, task
// indices {1, 2} and three computed links. Origin and task indices are positions in that short
// list; only computed_link_indices holds robot link indices.
LinkVectorPlan plan_link_vectors(const RobotWrapper& robot, std::span<const std::string> origin_names,
                                 std::span<const std::string> task_names) {
  VORN_CHECK(origin_names.size() == task_names.size(), "Got ", origin_names.size(),
             " origin links for ", task_names.size(), " task links");
  std::vector<std::string> names;
  const auto position_of = [&names](const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
    names.push_back(name);
    return names.size() - 1;
  };
  LinkVectorPlan plan;
  plan.origin_link_indices.reserve(origin_names.size());
  plan.task_link_indices.reserve(task_names.size());
  for (const std::string& name : origin_names) plan.origin_link_indices.push_back(position_of(name));
  for (const std::string& name : task_names) plan.task_link_indices.push_back(position_of(name));
  plan.computed_link_indices.reserve(names.size());
  // Names are looked up in order of first appearance, so the error names the earliest unknown
  // link.
  for (const std::string& name : names) {
    const auto it = robot.link_index.find(name);
    if (it == robot.link_index.end()) raise_internal("Link ", name, " not found");
    plan.computed_link_indices.push_back(it->second);
  }
  return plan;
}

// The buffer sizes are read from the members because the lists in plan have been moved from, which
// needs those members declared before the buffers. Weights start at 1, which leaves the loss
// unweighted unless they are changed.
LinkVectorOptimizer::LinkVectorOptimizer(LinkVectorPlan plan, OptimizerData data,
                                         SlsqpSettings settings, double huber_delta,
                                         double normal_delta, double scaling_factor)
    : OptimizerBase(std::move(data), settings),
      origin_link_indices(std::move(plan.origin_link_indices)),
      task_link_indices(std::move(plan.task_link_indices)),
      computed_link_indices(std::move(plan.computed_link_indices)),
      huber_delta(huber_delta),
      normal_delta(normal_delta),
      scaling_factor(scaling_factor),
      targets_(origin_link_indices.size(), Eigen::Vector3d::Zero()),
      weights_(origin_link_indices.size(), 1.0),
      p_root_link_(computed_link_indices.size(), Eigen::Vector3d::Zero()),
      g_vector_(origin_link_indices.size(), Eigen::Vector3d::Zero()) {
  plan_gradient_links(computed_link_indices);
  // The coefficients of the link gradients, as the evaluation would find them by scanning
  // every vector for every link.
  link_term_begin_.assign(computed_link_indices.size() + 1, 0);
  // A vector is task minus origin, so its gradient enters the task link with +1 and the origin
  // link with -1; if both are the same link they cancel and no term is stored. Link j owns terms
  // link_term_begin_[j] up to link_term_begin_[j + 1]. For palm to thumb and palm to index, the
  // palm has (0, -1) and (1, -1), the thumb (0, 1), the index (1, 1), and the begins are {0, 2, 3,
  // 4}.
  for (std::size_t j = 0; j < computed_link_indices.size(); ++j) {
    for (std::size_t k = 0; k < origin_link_indices.size(); ++k) {
      const double coefficient = (origin_link_indices[k] == j ? -1.0 : 0.0) +
                                 (checked_at(task_link_indices, k, "task links") == j ? 1.0 : 0.0);
      if (coefficient != 0.0) link_terms_.push_back({k, coefficient});
    }
    link_term_begin_[j + 1] = link_terms_.size();
  }
}

// Works in two passes: first the cost and a gradient per vector, then a sum of those per link. A
// link used by several vectors thus needs its Jacobian only once.
double LinkVectorOptimizer::evaluate(std::span<const double> x, std::span<double> grad) {
  const bool want_grad = begin_evaluation(x, grad);

  const std::size_t n_links = computed_link_indices.size();
  VORN_CHECK(p_root_link_.size() == n_links, "Link buffer holds ", p_root_link_.size(), " of ",
             n_links, " links");
  for (std::size_t j = 0; j < n_links; ++j) {
    p_root_link_[j] = data.robot.link_position_cached(computed_link_indices[j]);
  }

  const std::size_t n = origin_link_indices.size();
  VORN_CHECK(task_link_indices.size() == n && targets_.size() == n && weights_.size() == n &&
                 g_vector_.size() == n,
             "Vector lists disagree on the number of vectors (", n, ")");
  // With no vectors the loop below does not run, so this zero is not used as a divisor.
  const double n_vectors = static_cast<double>(n);
  double cost = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Vector3d& p_origin = checked_at(p_root_link_, origin_link_indices[k], "link positions");
    const Eigen::Vector3d& p_task = checked_at(p_root_link_, task_link_indices[k], "link positions");
    const Eigen::Vector3d& t = targets_[k];
    const double w = weights_[k];
    // Residual of one vector: actual minus target. For a residual (0.3, 0, 0.4), d is 0.5; with
    // huber_delta 0.1, weight 1 and two vectors the loss is 0.45 and adds 0.225 to the cost. The
    // slope is 1, s is 0.5 and the vector's gradient is (0.3, 0, 0.4).
    const double rx = (p_task.x() - p_origin.x()) - t.x();
    const double ry = (p_task.y() - p_origin.y()) - t.y();
    const double rz = (p_task.z() - p_origin.z()) - t.z();
    const double d = std::sqrt((rx * rx + ry * ry) + rz * rz);
    // A weight of 1 multiplies exactly, so the unweighted method gets loss / N to the bit.
    cost += (w * smooth_l1_loss(d, huber_delta)) / n_vectors;
    // A (near) zero residual has no direction; NaN fails the test as well.
    if (want_grad && d > 1e-12) {
      const double s = (smooth_l1_slope(d, huber_delta) * w) / n_vectors;
      g_vector_[k] = Eigen::Vector3d((rx * s) / d, (ry * s) / d, (rz * s) / d);
    } else {
      // The buffer outlives the call, so it must be cleared here or the value from an earlier
      // evaluation would enter the link sums.
      g_vector_[k].setZero();
    }
  }

  if (want_grad) {
    VORN_CHECK(link_term_begin_.size() == n_links + 1, "Link gradient terms cover ", link_term_begin_.size(),
               " of ", n_links, " links");
    for (std::size_t j = 0; j < n_links; ++j) {
      // g_link_ is reused for each link and has to start again from zero.
      g_link_.setZero();
      for (std::size_t t = link_term_begin_[j]; t < link_term_begin_[j + 1]; ++t) {
        const LinkTerm& term = link_terms_[t];
        const Eigen::Vector3d& g_k = checked_at(g_vector_, term.vector, "vector gradients");
        g_link_.x() = g_link_.x() + term.coefficient * g_k.x();
        g_link_.y() = g_link_.y() + term.coefficient * g_k.y();
        g_link_.z() = g_link_.z() + term.coefficient * g_k.z();
      }
      add_link_gradient(computed_link_indices[j], g_link_, grad);
    }
  }
  // Comes last and adds to the same cost and gradient; it pulls x toward the pose stored by
  // prepare_frame.
  return add_regularisation(cost, normal_delta, x, grad);
}

std::vector<double> make_qpos(std::size_t robot_dof, std::span<const std::size_t> idx_pin2fixed,
                              std::span<const double> fixed_qpos,
                              std::span<const std::size_t> idx_pin2target,
                              std::span<const double> x, const MimicJointKinematicAdaptor* adaptor) {
  std::vector<double> q(robot_dof, 0.0);
  make_qpos(idx_pin2fixed, fixed_qpos, idx_pin2target, x, adaptor, q);
  return q;
}

// Later writes win: held values first, then optimised values, then mimic joints computed from
// both. Held joints without a value stay 0. For four DOFs, held joints {1, 3} with values {0.5},
// targets {0, 2} and x {0.1, 0.2}, q is {0.1, 0.5, 0.2, 0} before the adaptor runs.
void make_qpos(std::span<const std::size_t> idx_pin2fixed, std::span<const double> fixed_qpos,
               std::span<const std::size_t> idx_pin2target, std::span<const double> x,
               const MimicJointKinematicAdaptor* adaptor, std::span<double> q) {
  std::fill(q.begin(), q.end(), 0.0);
  const std::size_t n_fixed = std::min(idx_pin2fixed.size(), fixed_qpos.size());
  for (std::size_t i = 0; i < n_fixed; ++i) {
    checked_at(q, idx_pin2fixed[i], "qpos") = fixed_qpos[i];
  }
  // An x shorter than the target list throws, while surplus values are ignored.
  for (std::size_t k = 0; k < idx_pin2target.size(); ++k) {
    checked_at(q, idx_pin2target[k], "qpos") = checked_at(x, k, "x");
  }
  if (adaptor != nullptr) adaptor->forward_qpos(q);
}

// Keeps only the first three rows, copied into the fixed-height type that the other overload and
// its allocation-free column fold work on.
Eigen::Matrix3Xd target_jacobian(const Eigen::MatrixXd& jacobian, std::size_t n_target,
                                 std::span<const std::size_t> idx_pin2target,
                                 const MimicJointKinematicAdaptor* adaptor) {
  VORN_CHECK(jacobian.rows() >= 3, "Link Jacobian has ", jacobian.rows(), " rows, expected 3");
  Eigen::Matrix3Xd Jt(3, static_cast<Eigen::Index>(n_target));
  target_jacobian(Eigen::Matrix3Xd(jacobian.topRows(3)), idx_pin2target, adaptor, Jt);
  return Jt;
}

void target_jacobian(const Eigen::Matrix3Xd& J_link, std::span<const std::size_t> idx_pin2target,
                     const MimicJointKinematicAdaptor* adaptor, Eigen::Matrix3Xd& Jt_link) {
  // With an adaptor the output width follows the adaptor's own target list, whatever width the
  // caller gave it.
  if (adaptor != nullptr) {
    adaptor->backward_jacobian(J_link, Jt_link);
    return;
  }
  // The caller sizes Jt_link (3 x n_target); resizing to its own shape allocates nothing.
  Jt_link.setZero(3, Jt_link.cols());
  for (std::size_t i = 0; i < idx_pin2target.size(); ++i) {
    // Tested here because Eigen checks column indices only through assertions, which a build with
    // NDEBUG drops.
    check_index(i, static_cast<std::size_t>(Jt_link.cols()), "target Jacobian columns");
    Jt_link.col(static_cast<Eigen::Index>(i)) = target_jacobian_column(J_link, idx_pin2target, nullptr, i);
  }
}

// Quadratic up to delta and linear beyond it; both branches give delta / 2 at |e| = delta, so the
// loss has no jump. With delta 0.02, e = 0.01 gives 0.0025 and e = 0.05 gives 0.04.
double smooth_l1_loss(double e, double delta) {
  const double a = std::fabs(e);
  // delta >= |e| is false for a NaN on either side, which then takes the linear branch.
  if (delta >= a) return (e * 0.5 * e) / delta;
  return delta * -0.5 + a;
}

// The derivative of smooth_l1_loss by e, with the same branch test so that the two agree. With
// delta 0.02, e = 0.01 gives 0.5, and from |e| = 0.02 on the size stays 1.
double smooth_l1_slope(double e, double delta) {
  if (delta >= std::fabs(e)) return e / delta;
  // Without this a NaN error would turn into a slope of 1 or -1 and look like a valid value.
  if (std::isnan(e)) return e;
  return std::signbit(e) ? -1.0 : 1.0;
}

}  // namespace vorn
