// The retargeting configuration: record, YAML reader, validation, robot description
// search and building a retargeter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "constants.hpp"
#include "result.hpp"
#include "seq_retarget.hpp"
#include "urdf.hpp"

namespace vorn {

/// The configuration of one retargeting method. A plain value; validate() decides
/// whether it is complete.
struct RetargetingConfig {
  RetargetingType type = RetargetingType::Vector;
  std::string urdf_path;
  bool add_dummy_free_joint = false;
  std::optional<std::vector<std::uint64_t>> target_link_human_indices;
  std::optional<std::string> wrist_link_name;
  std::optional<std::vector<std::string>> target_link_names;
  std::optional<std::vector<std::string>> target_joint_names;
  std::optional<std::vector<std::string>> target_origin_link_names;
  std::optional<std::vector<std::string>> target_task_link_names;
  std::optional<std::vector<std::string>> finger_tip_link_names;
  double scaling_factor = 1.0;
  double normal_delta = 0.004;
  double huber_delta = 0.02;
  double project_dist = 0.03;
  double escape_dist = 0.05;
  bool has_joint_limits = true;
  bool ignore_mimic_joint = false;
  double low_pass_alpha = 0.1;
  /// Base directory for a relative urdf_path: a file-system path as bytes.
  std::string urdf_dir;

  /// load_from_path of the text taken as a path.
  static Result<RetargetingConfig> load_from_file(std::string_view path);

  /// Reads, parses and validates one YAML configuration file. Errors, in the order met:
  /// "Failed to read config: {}", "YAML parse error: {}", "Missing 'retargeting' key in
  /// config", "Missing 'type' in retargeting config", "Unknown retargeting type: {}", then
  /// the validation messages.
  static Result<RetargetingConfig> load_from_path(const std::string& path);

  /// The consistency checks every configuration passes before use; changes nothing.
  Status validate() const;

  /// Finds the robot description file. Errors: "URDF path {} does not exist" (absolute
  /// path), "URDF path {} does not exist (tried {})" (relative path).
  Result<std::string> resolve_urdf_path() const;

  /// Builds a retargeter from `config` (consumed). Returns the messages of validation, the
  /// path search, the description reader, the model and the mimic wiring; throws
  /// InternalError for names the model lacks and a DexPilot finger count outside 2-5.
  static Result<SeqRetargeting> build(RetargetingConfig config);
};

/// The directory part of a configuration path: the text before its last component.
std::string config_directory(std::string_view path);

/// Puts six dummy free joints (x, y, z translation, then x, y, z rotation) above the root
/// link and rebuilds the maps; nothing happens when there is no root link.
void add_dummy_free_joints(UrdfRobot& robot);

}  // namespace vorn
