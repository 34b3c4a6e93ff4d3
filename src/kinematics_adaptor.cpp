// The mimic-joint adaptor: forward values and the chain-rule fold of Jacobians.
#include "kinematics_adaptor.hpp"

#include <algorithm>

namespace vorn {

// Derives mimic joint values as source * multiplier + offset and applies the matching chain rule
// to Jacobians, where the offset drops out. from_indices turns the index lists into one fold
// column per optimised joint plus a flat list of terms, and both backward_jacobian overloads read
// those through fold_column. A problem in the lists is stored as text instead of thrown, so the
// adaptor can still be built; folding then raises it, while fold_problem hands it back as a value.
// forward_qpos does not use the fold tables and checks its own indices as it goes.
MimicJointKinematicAdaptor MimicJointKinematicAdaptor::from_indices(std::vector<std::size_t> idx_pin2target,
                                                                    std::vector<std::size_t> idx_pin2source,
                                                                    std::vector<std::size_t> idx_pin2mimic,
                                                                    std::vector<std::size_t> idx_target2source,
                                                                    std::span<const double> multipliers,
                                                                    std::span<const double> offsets) {
  MimicJointKinematicAdaptor adaptor;
  adaptor.idx_pin2source_ = std::move(idx_pin2source);
  adaptor.idx_pin2mimic_ = std::move(idx_pin2mimic);
  adaptor.idx_target2source_ = std::move(idx_target2source);
  adaptor.idx_pin2target_ = std::move(idx_pin2target);
  adaptor.multipliers_.assign(multipliers.begin(), multipliers.end());
  adaptor.offsets_.assign(offsets.begin(), offsets.end());

  const std::size_t t = adaptor.idx_pin2target_.size();
  const std::size_t m = adaptor.idx_pin2mimic_.size();
  // Stops at the first bad entry, so the stored message names the lowest k. The two length tests
  // come before the read of idx_target2source_[k] and keep that read in range.
  for (std::size_t k = 0; k < m && adaptor.fold_error_.empty(); ++k) {
    if (k >= adaptor.idx_target2source_.size()) {
      adaptor.fold_error_ = str_cat("Mimic joint ", k, " has no source among the optimised joints");
    } else if (k >= adaptor.multipliers_.size()) {
      adaptor.fold_error_ = str_cat("Mimic joint ", k, " has no multiplier");
    } else if (adaptor.idx_target2source_[k] >= t) {
      adaptor.fold_error_ = index_error_text(adaptor.idx_target2source_[k], t, "optimised joints");
    }
  }
  // The fold tables stay empty here, which is why every fold first tests fold_error_.
  if (!adaptor.fold_error_.empty()) return adaptor;

  // Sorts a copy for the binary search. The member must keep its order, because its entry k
  // belongs with entry k of the sources, multipliers and offsets.
  std::vector<std::size_t> mimics = adaptor.idx_pin2mimic_;
  std::sort(mimics.begin(), mimics.end());
  adaptor.fold_columns_.reserve(t);
  adaptor.fold_terms_.reserve(m);
  for (std::size_t i = 0; i < t; ++i) {
    const std::size_t pin = adaptor.idx_pin2target_[i];
    // A mimic joint's own value is overwritten by forward_qpos, so the cost does not depend on it.
    const bool own = !std::binary_search(mimics.begin(), mimics.end(), pin);
    const std::size_t term_begin = adaptor.fold_terms_.size();
    // With idx_target2source {0, 1, 0}, optimised joint 0 gets the terms of mimics 0 and 2 as
    // range [0, 2), and joint 1 gets that of mimic 1 as [2, 3).
    for (std::size_t k = 0; k < m; ++k) {
      if (adaptor.idx_target2source_[k] == i) adaptor.fold_terms_.push_back({adaptor.idx_pin2mimic_[k], adaptor.multipliers_[k]});
    }
    adaptor.fold_columns_.push_back({pin, own, term_begin, adaptor.fold_terms_.size()});
  }
  return adaptor;
}

void MimicJointKinematicAdaptor::forward_qpos(std::span<double> qpos) const {
  // Order matters when a source is itself a mimic joint: it must be listed before its follower,
  // which otherwise reads the value from before the update.
  for (std::size_t k = 0; k < idx_pin2mimic_.size(); ++k) {
    const std::size_t source = checked_at(idx_pin2source_, k, "mimic sources");
    const double multiplier = checked_at(multipliers_, k, "mimic multipliers");
    const double offset = checked_at(offsets_, k, "mimic offsets");
    const std::size_t mimic = idx_pin2mimic_[k];
    check_index(source, qpos.size(), "joint vector");
    check_index(mimic, qpos.size(), "joint vector");
    const double product = qpos[source] * multiplier;
    qpos[mimic] = product + offset;
  }
}

Eigen::MatrixXd MimicJointKinematicAdaptor::backward_jacobian(const Eigen::MatrixXd& J) const {
  // Also with no optimised joint, where no column would meet it.
  if (!fold_error_.empty()) raise_internal(fold_error_);
  Eigen::MatrixXd out(J.rows(), static_cast<Eigen::Index>(idx_pin2target_.size()));
  for (std::size_t i = 0; i < idx_pin2target_.size(); ++i) out.col(static_cast<Eigen::Index>(i)) = fold_column(J, i);
  return out;
}

void MimicJointKinematicAdaptor::backward_jacobian(const Eigen::Matrix3Xd& J, Eigen::Matrix3Xd& out) const {
  if (!fold_error_.empty()) raise_internal(fold_error_);
  const auto t = static_cast<Eigen::Index>(idx_pin2target_.size());
  // Resizes only on a width mismatch, so a buffer kept between calls is reused.
  if (out.cols() != t) out.resize(3, t);
  for (std::size_t i = 0; i < idx_pin2target_.size(); ++i) out.col(static_cast<Eigen::Index>(i)) = fold_column(J, i);
}

std::optional<std::string> MimicJointKinematicAdaptor::fold_problem(std::size_t n_columns) const {
  if (!fold_error_.empty()) return fold_error_;
  // The first index the columns meet in their order, as fold_column checks them.
  const auto outside = [n_columns](std::size_t index) {
    return index_error_text(index, n_columns, "Jacobian columns");
  };
  // The pin is tested even when the column's own part is left out, because fold_column checks it
  // in that case too.
  for (const FoldColumn& column : fold_columns_) {
    if (column.pin >= n_columns) return outside(column.pin);
    for (std::size_t t = column.term_begin; t < column.term_end; ++t) {
      const std::size_t mimic = checked_at(fold_terms_, t, "mimic terms").mimic;
      if (mimic >= n_columns) return outside(mimic);
    }
  }
  return std::nullopt;
}

MimicJointKinematicAdaptor MimicJointKinematicAdaptor::clone() const { return *this; }

}  // namespace vorn
