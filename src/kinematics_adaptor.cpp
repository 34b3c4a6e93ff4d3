// The mimic-joint adaptor: forward values and the chain-rule fold of Jacobians.
#include "kinematics_adaptor.hpp"

#include <algorithm>

#include "internal_error.hpp"

namespace vorn {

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

  // An optimised joint that is also a mimic joint has its value overwritten by
  // forward_qpos, so the cost does not depend on it: its own column is zero.
  std::vector<std::size_t> mimics = adaptor.idx_pin2mimic_;
  std::sort(mimics.begin(), mimics.end());
  adaptor.target_is_mimic_.resize(adaptor.idx_pin2target_.size());
  for (std::size_t i = 0; i < adaptor.idx_pin2target_.size(); ++i) {
    adaptor.target_is_mimic_[i] = std::binary_search(mimics.begin(), mimics.end(), adaptor.idx_pin2target_[i]);
  }
  return adaptor;
}

void MimicJointKinematicAdaptor::forward_qpos(std::span<double> qpos) const {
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

namespace {

// The fold shared by both overloads; Out has J's row count and t columns, zeroed.
template <class InMatrix, class OutMatrix>
void fold(const InMatrix& J, OutMatrix& out, const std::vector<std::size_t>& idx_pin2target,
          const std::vector<bool>& target_is_mimic, const std::vector<std::size_t>& idx_pin2mimic,
          const std::vector<std::size_t>& idx_target2source, const std::vector<double>& multipliers) {
  const auto n = static_cast<std::size_t>(J.cols());
  const auto t = idx_pin2target.size();
  for (std::size_t i = 0; i < t; ++i) {
    const std::size_t pin = idx_pin2target[i];
    check_index(pin, n, "Jacobian columns");
    if (target_is_mimic[i]) continue;
    out.col(static_cast<Eigen::Index>(i)) = J.col(static_cast<Eigen::Index>(pin));
  }
  for (std::size_t k = 0; k < idx_pin2mimic.size(); ++k) {
    const std::size_t mimic = idx_pin2mimic[k];
    check_index(mimic, n, "Jacobian columns");
    const std::size_t target = checked_at(idx_target2source, k, "mimic source targets");
    const double multiplier = checked_at(multipliers, k, "mimic multipliers");
    check_index(target, t, "optimised joints");
    for (Eigen::Index r = 0; r < J.rows(); ++r) {
      const double term = multiplier * J(r, static_cast<Eigen::Index>(mimic));
      out(r, static_cast<Eigen::Index>(target)) += term;
    }
  }
}

}  // namespace

Eigen::MatrixXd MimicJointKinematicAdaptor::backward_jacobian(const Eigen::MatrixXd& J) const {
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(J.rows(), static_cast<Eigen::Index>(idx_pin2target_.size()));
  fold(J, out, idx_pin2target_, target_is_mimic_, idx_pin2mimic_, idx_target2source_, multipliers_);
  return out;
}

void MimicJointKinematicAdaptor::backward_jacobian(const Eigen::Matrix3Xd& J, Eigen::Matrix3Xd& out) const {
  const auto t = static_cast<Eigen::Index>(idx_pin2target_.size());
  if (out.cols() != t) out.resize(3, t);
  out.setZero();
  fold(J, out, idx_pin2target_, target_is_mimic_, idx_pin2mimic_, idx_target2source_, multipliers_);
}

MimicJointKinematicAdaptor MimicJointKinematicAdaptor::clone() const { return *this; }

}  // namespace vorn
