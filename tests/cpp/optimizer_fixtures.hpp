// Robot hands, adaptors and gradient checks shared by the optimizer and retargeter tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "internal_error.hpp"
#include "kinematics_adaptor.hpp"
#include "optimizer.hpp"
#include "robot_wrapper.hpp"
#include "test_support.hpp"
#include "urdf.hpp"

namespace vorn::testing {

/// A hand on a prismatic lift ("lift": base -> palm, z) with `fingers` fingers. Finger f
/// has joints f{f}_abd (x axis), f{f}_mcp, f{f}_pip (y axis) and f{f}_dip, which mimics
/// f{f}_pip (0.7 x + 0.05) when `mimic` is set, and a fixed tip link f{f}_tip.
inline std::string hand_urdf(int fingers, bool mimic = true) {
  std::ostringstream s;
  s << R"(<robot name="hand">
  <link name="base"/><link name="palm"/>
  <joint name="lift" type="prismatic"><parent link="base"/><child link="palm"/>
    <origin xyz="0 0 0.01"/><axis xyz="0 0 1"/><limit lower="-0.1" upper="0.1"/></joint>
)";
  for (int f = 1; f <= fingers; ++f) {
    std::string p = "f";
    p += std::to_string(f);
    s << "  <link name=\"" << p << "_base\"/><link name=\"" << p << "_prox\"/><link name=\"" << p
      << "_mid\"/><link name=\"" << p << "_dist\"/><link name=\"" << p << "_tip\"/>\n";
    s << "  <joint name=\"" << p << "_abd\" type=\"revolute\"><parent link=\"palm\"/><child link=\""
      << p << "_base\"/><origin xyz=\"" << 0.025 * (f - 2) << " 0.01 0.08\" rpy=\"0.1 -0.2 " << 0.3 * f
      << "\"/><axis xyz=\"1 0 0\"/><limit lower=\"-0.5\" upper=\"0.5\"/></joint>\n";
    s << "  <joint name=\"" << p << "_mcp\" type=\"revolute\"><parent link=\"" << p
      << "_base\"/><child link=\"" << p
      << "_prox\"/><origin xyz=\"0 0 0.01\"/><axis xyz=\"0 1 0\"/><limit lower=\"-0.3\" upper=\"1.5\"/></joint>\n";
    s << "  <joint name=\"" << p << "_pip\" type=\"revolute\"><parent link=\"" << p
      << "_prox\"/><child link=\"" << p
      << "_mid\"/><origin xyz=\"0 0 0.04\" rpy=\"0 0 0.1\"/><axis xyz=\"0 1 0\"/><limit lower=\"0\" upper=\"1.6\"/></joint>\n";
    s << "  <joint name=\"" << p << "_dip\" type=\"revolute\"><parent link=\"" << p
      << "_mid\"/><child link=\"" << p
      << "_dist\"/><origin xyz=\"0 0 0.03\"/><axis xyz=\"0 1 0\"/><limit lower=\"0\" upper=\"1.2\"/>";
    if (mimic) s << "<mimic joint=\"" << p << "_pip\" multiplier=\"0.7\" offset=\"0.05\"/>";
    s << "</joint>\n";
    s << "  <joint name=\"" << p << "_tip_joint\" type=\"fixed\"><parent link=\"" << p
      << "_dist\"/><child link=\"" << p << "_tip\"/><origin xyz=\"0.002 0 0.025\"/></joint>\n";
  }
  s << "</robot>\n";
  return s.str();
}

/// Parses and builds a model; fails the test (and throws) when either step fails.
inline RobotWrapper make_robot(const std::string& urdf_text) {
  Result<UrdfRobot> urdf = UrdfRobot::from_str(urdf_text);
  if (!urdf) throw std::runtime_error("test URDF: " + urdf.error());
  Result<RobotWrapper> robot = RobotWrapper::create(std::move(*urdf));
  if (!robot) throw std::runtime_error("test robot: " + robot.error());
  return std::move(*robot);
}

/// Names of the hand's joints that are not mimic joints, in model order.
inline std::vector<std::string> non_mimic_joints(const RobotWrapper& robot) {
  const MimicJointInfo info = robot.urdf.parse_mimic_joints();
  std::vector<std::string> names;
  for (const std::string& name : robot.dof_joint_names()) {
    if (std::find(info.mimic_names.begin(), info.mimic_names.end(), name) == info.mimic_names.end()) {
      names.push_back(name);
    }
  }
  return names;
}

/// The adaptor lists as a builder makes them: DOF index of each target joint, source and
/// mimic DOF indices by name, and the source's position among the target joints.
inline MimicJointKinematicAdaptor make_adaptor(const RobotWrapper& robot,
                                               const std::vector<std::string>& target_names) {
  const std::vector<std::string> dof = robot.dof_joint_names();
  std::vector<std::size_t> pin2target;
  for (const std::string& name : target_names) {
    pin2target.push_back(static_cast<std::size_t>(std::find(dof.begin(), dof.end(), name) - dof.begin()));
  }
  const MimicJointInfo info = robot.urdf.parse_mimic_joints();
  std::vector<std::size_t> pin2source, pin2mimic, target2source;
  for (std::size_t k = 0; k < info.mimic_names.size(); ++k) {
    pin2source.push_back(robot.dof_index.at(info.source_names[k]));
    pin2mimic.push_back(robot.dof_index.at(info.mimic_names[k]));
    target2source.push_back(static_cast<std::size_t>(
        std::find(target_names.begin(), target_names.end(), info.source_names[k]) - target_names.begin()));
  }
  return MimicJointKinematicAdaptor::from_indices(pin2target, pin2source, pin2mimic, target2source,
                                                  info.multipliers, info.offsets);
}

/// Passes when `call` throws InternalError with exactly `message`.
template <class Call>
::testing::AssertionResult throws_internal_error(Call&& call, const std::string& message) {
  try {
    call();
  } catch (const InternalError& e) {
    if (std::string(e.what()) == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "error \"" << e.what() << "\", expected \"" << message << "\"";
  }
  return ::testing::AssertionFailure() << "no error, expected \"" << message << "\"";
}

/// Uniform values in [lo, hi].
inline std::vector<double> random_vector(std::size_t n, double lo, double hi) {
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng());
  return v;
}

/// Positions of the named links at the full joint vector q (mimic joints rewritten when
/// the optimizer has an adaptor).
inline std::vector<Eigen::Vector3d> positions_at(Optimizer& optimizer, std::span<const double> q,
                                                 const std::vector<std::string>& links) {
  Result<std::vector<Point3>> p = optimizer.link_positions(q, links);
  if (!p) throw std::runtime_error("link_positions: " + p.error());
  std::vector<Eigen::Vector3d> out;
  for (const Point3& v : *p) out.emplace_back(v[0], v[1], v[2]);
  return out;
}

/// Compares the objective's gradient at x with central differences (step h).
inline ::testing::AssertionResult gradient_matches_fd(OptimizerBase& optimizer, std::span<const double> x,
                                                      double h, double tol) {
  const std::size_t n = x.size();
  std::vector<double> grad(n, 123.0);
  const double f0 = optimizer.evaluate(x, grad);
  if (!std::isfinite(f0)) return ::testing::AssertionFailure() << "cost " << f0;
  std::vector<double> xp(x.begin(), x.end());
  Eigen::VectorXd analytic(static_cast<Eigen::Index>(n)), numeric(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    xp[i] = x[i] + h;
    const double fp = optimizer.evaluate(xp, {});
    xp[i] = x[i] - h;
    const double fm = optimizer.evaluate(xp, {});
    xp[i] = x[i];
    analytic[static_cast<Eigen::Index>(i)] = grad[i];
    numeric[static_cast<Eigen::Index>(i)] = (fp - fm) / (2.0 * h);
  }
  const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
  return matrices_near(analytic, numeric, tol * scale);
}

}  // namespace vorn::testing
