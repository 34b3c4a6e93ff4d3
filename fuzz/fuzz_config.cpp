// Fuzz target: configuration file text in, configuration or message out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "constants.hpp"
#include "fuzz_support.hpp"
#include "retargeting_config.hpp"
#include "text_file.hpp"
#include "yaml_reader.hpp"

namespace {

using vorn::fuzz::has_shape;
using vorn::fuzz::require;
using vorn::fuzz::starts_with_any;

// Feeds raw bytes to the configuration loader and insists on one of two outcomes: a configuration
// that validates, or a message from a closed list. The entry point writes the bytes to a reused
// in-memory file, runs the parsers directly when the bytes are UTF-8, then loads the same bytes by
// path. A load failure goes to check_load_message, which falls back on is_validation_message for
// the texts of the field checks. A message in neither list aborts the run, so a text changed in
// the library must be changed here too.
bool is_validation_message(const std::string& m) {
  return m == "retargeting config: urdf_path must not be empty" ||
         m == "vector retargeting requires non-empty target_origin_link_names" ||
         m == "vector retargeting requires non-empty target_task_link_names" ||
         has_shape(m, "vector retargeting: target_origin_link_names has ", "") ||
         m == "vector retargeting requires non-empty target_link_human_indices" ||
         has_shape(m, "vector retargeting: target_link_human_indices must flatten to 2 x ", "") ||
         m == "position retargeting requires non-empty target_link_names" ||
         m == "position retargeting requires non-empty target_link_human_indices" ||
         has_shape(m, "position retargeting: target_link_human_indices has ", "") ||
         m == "dexpilot retargeting requires non-empty finger_tip_link_names" ||
         m == "dexpilot retargeting requires wrist_link_name";
}

void check_load_message(const std::string& m) {
  const bool known = starts_with_any(m, {"Failed to read config: ", "YAML parse error: ",
                                         "Unknown retargeting type: "}) ||
                     m == "Missing 'retargeting' key in config" ||
                     m == "Missing 'type' in retargeting config" || is_validation_message(m);
  require(known, "unexpected load message", m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so that all inputs share one descriptor and one path; write() must come before each
  // load, or the loader would read the previous input.
  static vorn::fuzz::MemFile file("config.yml");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  file.write(text);

  const bool utf8 = vorn::is_valid_utf8(text);
  if (utf8) {
    // What the loader parses, and the keyword parser on the same text.
    (void)vorn::parse_yaml(text);
    const auto type = vorn::RetargetingType::from_str(text);
    if (!type) require(starts_with_any(type.error(), {"Unknown retargeting type: "}), "type message");
    (void)vorn::config_directory(text);
  }

  const auto config = vorn::RetargetingConfig::load_from_path(file.path());
  if (!config) {
    check_load_message(config.error());
    // Bytes that are not UTF-8 may fail only at the reading step; a YAML or validation message
    // here would mean that they got past it.
    require(utf8 || starts_with_any(config.error(), {"Failed to read config: "}),
            "invalid UTF-8 refused by the reader", config.error());
    return 0;
  }
  require(utf8, "invalid UTF-8 accepted");
  require(config->validate().has_value(), "a loaded configuration validates");
  // The path has the form /proc/self/fd/N, so its directory part does not depend on the descriptor
  // number.
  require(config->urdf_dir == "/proc/self/fd", "urdf_dir is the file's directory", config->urdf_dir);
  const vorn::RetargetingConfig copy = *config;
  require(copy.validate().has_value(), "a copy validates");
  (void)vorn::RetargetingType::canonical_name(config->type);
  return 0;
}
