// The mimic-joint adaptor: mimic joints follow their sources; Jacobians fold onto the
// optimised joints.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "internal_error.hpp"

namespace vorn {

/// Index lists relating full joint vectors (DOF indices), optimised joints and mimic
/// relations. Read-only after construction.
class MimicJointKinematicAdaptor {
 public:
  /// Takes the four index lists as they are and copies the two float sequences; tests nothing.
  static MimicJointKinematicAdaptor from_indices(std::vector<std::size_t> idx_pin2target,
                                                 std::vector<std::size_t> idx_pin2source,
                                                 std::vector<std::size_t> idx_pin2mimic,
                                                 std::vector<std::size_t> idx_target2source,
                                                 std::span<const double> multipliers,
                                                 std::span<const double> offsets);

  /// Writes every mimic joint of the full joint vector from its source, in list order
  /// (multiply, then add). Throws InternalError for an index outside a list or `qpos`.
  void forward_qpos(std::span<double> qpos) const;

  /// Folds an r x N Jacobian onto the t optimised joints: column i is fold_column(J, i).
  /// Throws InternalError for an index outside J or a list.
  Eigen::MatrixXd backward_jacobian(const Eigen::MatrixXd& J) const;

  /// The same for a 3 x N position Jacobian into a caller-owned 3 x t matrix (no allocation).
  void backward_jacobian(const Eigen::Matrix3Xd& J, Eigen::Matrix3Xd& out) const;

  /// Column i (an optimised joint) of the folded J (J's row count): J's column
  /// idx_pin2target[i] (zero when that joint is itself a mimic joint, whose value
  /// forward_qpos overwrites), then for each mimic joint whose source it is, in list
  /// order, multiplier * that mimic joint's column added element by element. Allocates
  /// nothing for a J of fixed row count. Throws InternalError for an index outside J or a list.
  template <class Jacobian>
  Eigen::Matrix<double, Jacobian::RowsAtCompileTime, 1> fold_column(const Eigen::MatrixBase<Jacobian>& J,
                                                                     std::size_t i) const;

  /// The InternalError message that backward_jacobian would raise for a Jacobian of
  /// n_columns columns, or nothing when it folds.
  std::optional<std::string> fold_problem(std::size_t n_columns) const;

  /// A copy owning copies of all lists.
  MimicJointKinematicAdaptor clone() const;

  const std::vector<std::size_t>& idx_pin2source() const { return idx_pin2source_; }
  const std::vector<std::size_t>& idx_pin2mimic() const { return idx_pin2mimic_; }
  const std::vector<std::size_t>& idx_target2source() const { return idx_target2source_; }
  const std::vector<std::size_t>& idx_pin2target() const { return idx_pin2target_; }
  const std::vector<double>& multipliers() const { return multipliers_; }
  const std::vector<double>& offsets() const { return offsets_; }

 private:
  MimicJointKinematicAdaptor() = default;

  std::vector<std::size_t> idx_pin2source_;
  std::vector<std::size_t> idx_pin2mimic_;
  std::vector<std::size_t> idx_target2source_;
  std::vector<std::size_t> idx_pin2target_;
  std::vector<double> multipliers_;
  std::vector<double> offsets_;
  // The fold of each optimised joint's column, derived once from the lists: J's column
  // `pin` (left out when that joint is itself a mimic joint), then the terms
  // fold_terms_[term_begin, term_end), the mimic joints whose source it is, in list order.
  struct FoldColumn {
    std::size_t pin;
    bool own;
    std::size_t term_begin;
    std::size_t term_end;
  };
  struct FoldTerm {
    std::size_t mimic;  // DOF index of the mimic joint
    double multiplier;
  };
  std::vector<FoldColumn> fold_columns_;
  std::vector<FoldTerm> fold_terms_;
  // Why no fold can be formed (a mimic entry without a source position or multiplier, or a
  // source position past t); empty when the lists are sound.
  std::string fold_error_;
};

template <class Jacobian>
[[gnu::always_inline]] inline Eigen::Matrix<double, Jacobian::RowsAtCompileTime, 1>
MimicJointKinematicAdaptor::fold_column(const Eigen::MatrixBase<Jacobian>& J, std::size_t i) const {
  if (!fold_error_.empty()) [[unlikely]] raise_internal(fold_error_);
  const auto n = static_cast<std::size_t>(J.cols());
  const FoldColumn& column = checked_at(fold_columns_, i, "optimised joints");
  check_index(column.pin, n, "Jacobian columns");
  Eigen::Matrix<double, Jacobian::RowsAtCompileTime, 1> out(J.rows());
  if (column.own) {
    out = J.col(static_cast<Eigen::Index>(column.pin));
  } else {
    out.setZero();
  }
  for (std::size_t t = column.term_begin; t < column.term_end; ++t) {
    const FoldTerm& term = checked_at(fold_terms_, t, "mimic terms");
    check_index(term.mimic, n, "Jacobian columns");
    for (Eigen::Index r = 0; r < J.rows(); ++r) {
      const double product = term.multiplier * J(r, static_cast<Eigen::Index>(term.mimic));
      out(r) += product;
    }
  }
  return out;
}

}  // namespace vorn
