// The optimizer interface, the state the three optimizers share, the link-vector objective
// and the shared routines of every solve (joint-vector assembly, reduced Jacobians, smooth-L1 loss).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "kinematics_adaptor.hpp"
#include "result.hpp"
#include "robot_wrapper.hpp"
#include "slsqp_solver.hpp"

namespace vorn {

/// A link position (x, y, z) in the root frame.
using Point3 = std::array<double, 3>;

/// Turns one frame's reference values into values of the optimised joints by one bounded
/// SLSQP solve. Held by SeqRetargeting through a unique_ptr.
class Optimizer {
 public:
  virtual ~Optimizer() = default;

  /// One solve from `last_qpos` (opt_dof values; another length starts from zeros).
  /// Returns opt_dof values. Throws InternalError when `ref_value` is too short for the
  /// method (before anything changes) or when an evaluation breaks an invariant.
  virtual std::vector<double> retarget(std::span<const double> ref_value,
                                       std::span<const double> fixed_qpos,
                                       std::span<const double> last_qpos) = 0;
  virtual std::size_t opt_dof() const = 0;
  virtual std::span<const std::size_t> idx_pin2target() const = 0;
  virtual std::span<const std::size_t> idx_pin2fixed() const = 0;
  /// Bounds of optimised joint i become (lower - 0.001, upper + 0.001); surplus pairs ignored.
  virtual void set_joint_limit(std::span<const JointLimit> limits) = 0;
  /// Removes the adaptor's mimic joints from idx_pin2fixed and installs it.
  virtual void set_adaptor(MimicJointKinematicAdaptor adaptor) = 0;
  /// Writes the mimic joints of a full joint vector from their sources (nothing without adaptor).
  virtual void apply_adaptor_forward(std::span<double> qpos) const = 0;
  virtual std::vector<std::string> dof_joint_names() const = 0;
  /// The number of DOF joints (the length of dof_joint_names), without copying the names.
  virtual std::size_t robot_dof() const = 0;
  virtual std::vector<std::string> link_names() const = 0;
  /// Errors: "Expected qpos length {}, got {}", "Link {} not found".
  virtual Result<std::vector<Point3>> link_positions(std::span<const double> qpos,
                                                     std::span<const std::string> link_names) = 0;
};

/// The state the three optimizers share.
struct OptimizerData {
  /// Resolves the target joint names (first match among the DOF names); throws
  /// InternalError "Joint {} not found in robot" for a name the model lacks.
  static OptimizerData create(RobotWrapper robot, std::span<const std::string> target_joint_names);

  RobotWrapper robot;
  std::vector<std::size_t> idx_pin2target;
  std::vector<std::size_t> idx_pin2fixed;
  std::vector<std::string> target_joint_names;
  std::vector<double> lower_bounds;
  std::vector<double> upper_bounds;
  std::optional<MimicJointKinematicAdaptor> adaptor;
  std::size_t opt_dof = 0;

  /// Runs forward kinematics on a copy of qpos (mimic joints rewritten) and reads the
  /// named links' positions. Errors: "Expected qpos length {}, got {}", "Link {} not found".
  Result<std::vector<Point3>> link_positions(std::span<const double> qpos,
                                             std::span<const std::string> link_names);
};

/// The operations that are the same for all three optimizers; each optimizer derives from
/// it and adds its targets and objective.
class OptimizerBase : public Optimizer {
 public:
  std::size_t opt_dof() const override;
  std::span<const std::size_t> idx_pin2target() const override;
  std::span<const std::size_t> idx_pin2fixed() const override;
  void set_joint_limit(std::span<const JointLimit> limits) override;
  void set_adaptor(MimicJointKinematicAdaptor adaptor) override;
  void apply_adaptor_forward(std::span<double> qpos) const override;
  std::vector<std::string> dof_joint_names() const override;
  std::size_t robot_dof() const override { return data.robot.robot_dof(); }
  std::vector<std::string> link_names() const override;
  Result<std::vector<Point3>> link_positions(std::span<const double> qpos,
                                             std::span<const std::string> link_names) override;
  /// prepare, then the solve from the start point it computed.
  std::vector<double> retarget(std::span<const double> ref_value,
                               std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override;

  /// What retarget does before the solve: checks `ref_value` (InternalError when too
  /// short, before anything changes), computes the method's targets and state, copies the
  /// held values and the regularisation reference, and clamps the start point into the
  /// bounds. A hook for tests and benchmarks; retarget is prepare, then the solve.
  virtual void prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                       std::span<const double> last_qpos) = 0;

  /// The objective at x (opt_dof values) for the frame set up by prepare; writes the
  /// gradient when `grad` (opt_dof values) is not empty. Allocates nothing. Throws
  /// InternalError when an index breaks an invariant.
  virtual double evaluate(std::span<const double> x, std::span<double> grad) = 0;

  /// The start point that prepare computed (opt_dof values).
  std::span<const double> start_point() const { return x_; }

  /// Objective evaluations during the last solve (0 when none ran).
  std::size_t last_evaluations() const { return solver_.evaluations(); }

  /// The stopping settings of every solve.
  const SlsqpSettings& solver_settings() const { return solver_.settings(); }

  OptimizerData data;

 protected:
  explicit OptimizerBase(OptimizerData data);
  OptimizerBase(OptimizerData data, SlsqpSettings settings);

  // Shared steps of prepare and evaluate; see optimizer.cpp.
  void prepare_frame(std::span<const double> fixed_qpos, std::span<const double> last_qpos);
  /// The start of every evaluate: checks the sizes of x and grad (InternalError), zeroes
  /// grad and runs forward kinematics at x. Returns whether a gradient is wanted.
  bool begin_evaluation(std::span<const double> x, std::span<double> grad);
  void compute_kinematics(std::span<const double> x);
  /// Adds link `link`'s gradient (d cost / d position, root frame) to grad through the
  /// link's Jacobian reduced to the optimised joints. Throws InternalError for a link that
  /// plan_gradient_links was not given.
  void add_link_gradient(std::size_t link, const Eigen::Vector3d& g_link, std::span<double> grad);
  /// Prepares add_link_gradient for these model links (the ones the method reads), which
  /// refuses any other link. Called once by each optimizer's constructor.
  void plan_gradient_links(std::span<const std::size_t> links);
  double add_regularisation(double cost, double weight, std::span<const double> x,
                            std::span<double> grad) const;
  std::vector<double> solve();

 private:
  void check_objective_arguments(std::span<const double> x, std::span<const double> grad) const;

  // Evaluation workspace, sized once at construction; prepare only fills it.
  SlsqpSolver solver_;
  std::vector<double> q_;             // full joint vector, robot_dof
  std::vector<double> fixed_values_;  // held values given this frame (at most robot_dof)
  std::vector<double> prev_;          // regularisation reference, opt_dof
  std::vector<double> x_;             // start point, then the solver's point, opt_dof

  // Per link the method reads (see plan_gradient_links): its Jacobian path, a 3 x robot_dof
  // Jacobian in which only the path columns are ever written (the rest stay +0), and the
  // gradient entries it can change, gradient_columns_[column_begin, column_end): the
  // optimised joints whose reduced column reads a path column; the others fold to exactly
  // +0. The first opt_dof entries of gradient_columns_ are every entry, 0 .. opt_dof - 1.
  struct LinkGradient {
    std::vector<std::uint32_t> path;
    Eigen::Matrix3Xd J_link;
    std::uint32_t column_begin = 0;
    std::uint32_t column_end = 0;
  };
  void build_gradient_columns();
  std::vector<LinkGradient> link_gradients_;
  // What the full fold would raise for these index lists; empty when they fold.
  std::string gradient_problem_;
  std::vector<std::uint32_t> gradient_slot_;  // per model link: its entry of link_gradients_, or none
  std::vector<std::uint32_t> gradient_columns_;
};

/// The links of a list of vectors (origin link to task link), deduplicated: the origin
/// names, then the task names, each name entered once where it first occurs.
struct LinkVectorPlan {
  std::vector<std::size_t> origin_link_indices;    // per vector, into the deduplicated list
  std::vector<std::size_t> task_link_indices;      // per vector, into the deduplicated list
  std::vector<std::size_t> computed_link_indices;  // model link index per list entry
};

/// Builds the deduplicated link list of the vectors (origin_names[k] to task_names[k]) and
/// resolves it in list order. Throws InternalError "Link {} not found" for the first entry
/// the model lacks, and when the two name lists differ in length.
LinkVectorPlan plan_link_vectors(const RobotWrapper& robot, std::span<const std::string> origin_names,
                                 std::span<const std::string> task_names);

/// The objective of the "vector" and "dexpilot" methods: N robot vectors (origin link to
/// task link) matched to N targets under the weighted mean smooth-L1 loss of the residual
/// lengths, sum over k of (w_k * loss(|r_k|)) / N, plus the regularisation term. The
/// derived optimizer's prepare fills each frame's targets and weights.
class LinkVectorOptimizer : public OptimizerBase {
 public:
  std::vector<std::size_t> origin_link_indices;    // per vector, into the deduplicated list
  std::vector<std::size_t> task_link_indices;      // per vector, into the deduplicated list
  std::vector<std::size_t> computed_link_indices;  // model link index per list entry
  double huber_delta;
  double normal_delta;
  double scaling_factor;

  /// See OptimizerBase::evaluate.
  double evaluate(std::span<const double> x, std::span<double> grad) final;

 protected:
  /// Takes the plan's vectors and links; targets start at zero and weights at 1.
  LinkVectorOptimizer(LinkVectorPlan plan, OptimizerData data, SlsqpSettings settings,
                      double huber_delta, double normal_delta, double scaling_factor);

  std::vector<Eigen::Vector3d> targets_;  // N targets of this frame, root frame
  std::vector<double> weights_;           // N weights of this frame

 private:
  // Per-evaluation buffers, sized at construction.
  std::vector<Eigen::Vector3d> p_root_link_;  // position of each deduplicated link
  std::vector<Eigen::Vector3d> g_vector_;     // d cost / d v_k per vector
  Eigen::Vector3d g_link_ = Eigen::Vector3d::Zero();
  // Per deduplicated link, the vectors that touch it with their nonzero coefficients
  // (-1 origin, +1 task), in vector order: link_terms_[link_term_begin_[j] ..).
  struct LinkTerm {
    std::size_t vector;
    double coefficient;
  };
  std::vector<std::size_t> link_term_begin_;
  std::vector<LinkTerm> link_terms_;
};

/// Full joint vector: zeros, then held values at idx_pin2fixed, then x at idx_pin2target,
/// then mimic joints from the adaptor (when given).
std::vector<double> make_qpos(std::size_t robot_dof, std::span<const std::size_t> idx_pin2fixed,
                              std::span<const double> fixed_qpos,
                              std::span<const std::size_t> idx_pin2target,
                              std::span<const double> x, const MimicJointKinematicAdaptor* adaptor);

/// The same into a caller-owned vector of robot_dof values (no allocation).
void make_qpos(std::span<const std::size_t> idx_pin2fixed, std::span<const double> fixed_qpos,
               std::span<const std::size_t> idx_pin2target, std::span<const double> x,
               const MimicJointKinematicAdaptor* adaptor, std::span<double> q);

/// Column c of a 3 x robot_dof link Jacobian reduced to the optimised joints: the adaptor's
/// fold when one is given, else J's column idx_pin2target[c] (zero past the list).
/// Allocates nothing. Throws InternalError for an index outside J or a list.
[[gnu::always_inline]] inline Eigen::Vector3d target_jacobian_column(const Eigen::Matrix3Xd& J,
                                                                     std::span<const std::size_t> idx_pin2target,
                                                                     const MimicJointKinematicAdaptor* adaptor,
                                                                     std::size_t c) {
  if (adaptor != nullptr) return adaptor->fold_column(J, c);
  // Optimised joints past the index list have zero columns.
  if (c >= idx_pin2target.size()) return Eigen::Vector3d::Zero();
  const std::size_t pin = idx_pin2target[c];
  check_index(pin, static_cast<std::size_t>(J.cols()), "link Jacobian columns");
  return J.col(static_cast<Eigen::Index>(pin));
}

/// A link Jacobian (first three rows) reduced to the optimised joints: 3 x n_target.
Eigen::Matrix3Xd target_jacobian(const Eigen::MatrixXd& jacobian, std::size_t n_target,
                                 std::span<const std::size_t> idx_pin2target,
                                 const MimicJointKinematicAdaptor* adaptor);

/// The same from a 3 x robot_dof Jacobian into a caller-owned 3 x n_target matrix.
void target_jacobian(const Eigen::Matrix3Xd& J_link, std::span<const std::size_t> idx_pin2target,
                     const MimicJointKinematicAdaptor* adaptor, Eigen::Matrix3Xd& Jt_link);

/// Huber loss divided by delta: (e * 0.5 * e) / delta when delta >= |e|, else |e| - 0.5 delta.
double smooth_l1_loss(double e, double delta);

/// Slope of smooth_l1_loss: e / delta when delta >= |e|, else the sign of e.
double smooth_l1_slope(double e, double delta);

}  // namespace vorn
