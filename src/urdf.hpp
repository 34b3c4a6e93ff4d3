// The robot description (URDF subset) and its reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "result.hpp"

namespace vorn {

/// One `link` element; only its name is read.
struct LinkSpec {
  std::string name;
};

/// A joint's `limit` element; absent or non-numeric attributes take the defaults.
struct JointLimitSpec {
  double lower = 0.0;
  double upper = 0.0;
  std::optional<double> effort;
  std::optional<double> velocity;
};

/// A joint's `mimic` element: value = source value * multiplier + offset.
struct MimicSpec {
  std::string joint;  // the source joint's name; empty when the attribute is absent
  double multiplier = 1.0;
  double offset = 0.0;
};

/// One `joint` element.
struct JointSpec {
  std::string name;
  std::string joint_type = "fixed";  // as written, no case folding
  std::string parent;
  std::string child;
  /// Pose of the joint frame in the parent link's frame (column-major 4x4).
  Eigen::Matrix4d origin = Eigen::Matrix4d::Identity();
  /// Joint axis as written, not normalised.
  Eigen::Vector3d axis = Eigen::Vector3d(1.0, 0.0, 0.0);
  std::optional<JointLimitSpec> limit;
  std::optional<MimicSpec> mimic;
};

/// The mimic joints of a robot, one entry per joint with a `mimic`, in joint order.
struct MimicJointInfo {
  std::vector<std::string> source_names;
  std::vector<std::string> mimic_names;
  std::vector<double> multipliers;
  std::vector<double> offsets;
  bool has_mimic = false;
};

/// A parsed robot description. Lists keep document order; the maps hold, for a repeated
/// name, the last position.
struct UrdfRobot {
  std::string name;
  std::vector<LinkSpec> links;
  std::vector<JointSpec> joints;
  std::unordered_map<std::string, std::size_t> link_map;
  std::unordered_map<std::string, std::size_t> joint_map;

  /// Reads the file at `path` as UTF-8 and parses it with from_str.
  /// Errors: "Failed to read URDF: {}" and every message of from_str.
  static Result<UrdfRobot> from_file(const std::string& path);

  /// Parses a whole document. Errors, in the order met: "XML parse error: {}",
  /// "No <robot> element found", "Link missing name", "Joint missing name",
  /// "Joint {} missing parent link", "Joint {} missing child link".
  static Result<UrdfRobot> from_str(std::string_view text);

  /// The first link (in list order) that is no joint's child; nothing when there is none.
  /// The view is valid while the robot lives unchanged.
  std::optional<std::string_view> root_link() const;

  /// The mimic joints in joint order; names are not looked up.
  MimicJointInfo parse_mimic_joints() const;

  /// Rebuilds link_map and joint_map from the lists (a later name replaces an earlier one).
  void rebuild_maps();
};

/// Reads a URDF number: optional sign, decimal digits with at most one point, optional
/// exponent, or inf/infinity/nan in any case; nothing else (no blanks, no hex). Overflow
/// gives an infinity, underflow zero.
std::optional<double> parse_urdf_number(std::string_view text);

/// Reads a URDF vector attribute: split at Unicode White_Space; non-numbers count 0.0;
/// fewer than three tokens give (0, 0, 0); extra tokens are ignored.
Eigen::Vector3d parse_urdf_vector(std::string_view text);

/// The origin transform from xyz and rpy (R = Rz(yaw) * Ry(pitch) * Rx(roll)).
Eigen::Matrix4d origin_transform(const Eigen::Vector3d& xyz, const Eigen::Vector3d& rpy);

}  // namespace vorn
