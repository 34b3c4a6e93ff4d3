// The retargeting configuration: YAML loading, validation and the configuration directory.
#include "retargeting_config.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal_error.hpp"
#include "path_text.hpp"
#include "text_file.hpp"
#include "yaml_reader.hpp"

namespace vorn {
namespace {

// Reads a YAML file into a RetargetingConfig and decides whether the record is complete. Control
// runs one way through load_from_path: file text, YAML tree, the `retargeting` section, the
// fields, then validate(). The small readers look through tags and return nothing for a missing
// node or one of the wrong kind, so a mistyped optional scalar acts like an absent one and keeps
// its default. Texts come back as pointers into the tree, which must outlive their use. Past
// parsing, only the section, the type and validate() can make a load fail.
const std::string* as_text(const YamlNode* node) {
  if (node == nullptr) return nullptr;
  return std::get_if<std::string>(&node->untagged().value);
}

// Only a YAML boolean counts: the integer 1 or a quoted "true" gives nothing, and the field keeps
// its default.
std::optional<bool> as_bool(const YamlNode* node) {
  if (node == nullptr) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&node->untagged().value)) return *b;
  return std::nullopt;
}

// Takes integers as well as reals, so `scaling_factor: 1` reads as 1.0. Integers store sign and
// magnitude apart and are joined again here.
std::optional<double> as_number(const YamlNode* node) {
  if (node == nullptr) return std::nullopt;
  const YamlNode& value = node->untagged();
  if (const double* d = std::get_if<double>(&value.value)) return *d;
  if (const auto* i = std::get_if<YamlNode::Integer>(&value.value)) {
    // The conversion of a 64-bit integer rounds to the nearest double.
    const double magnitude = static_cast<double>(i->magnitude);
    return i->negative ? -magnitude : magnitude;
  }
  return std::nullopt;
}

// An index item: a YAML integer from -2^63 to 2^63 - 1, kept as the same 64 bits unsigned.
std::optional<std::uint64_t> as_index_item(const YamlNode& node) {
  const auto* integer = std::get_if<YamlNode::Integer>(&node.untagged().value);
  if (integer == nullptr) return std::nullopt;
  constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
  if (integer->negative) {
    // A magnitude of exactly 2^63 is allowed here, as -2^63 fits a signed 64-bit integer, but
    // refused for positive values below.
    if (integer->magnitude > kTwoTo63) return std::nullopt;
    // Unsigned subtraction wraps modulo 2^64 and so yields the two's complement bits: -1 becomes
    // 2^64 - 1.
    return std::uint64_t{0} - integer->magnitude;
  }
  if (integer->magnitude >= kTwoTo63) return std::nullopt;
  return integer->magnitude;
}

// Flattens one level of nesting row by row: [[0, 1], [4, 8]] becomes 0, 1, 4, 8. A single unusable
// item discards the whole list, so that no index shifts to another place; vector and position
// validation then report it like a missing list. An empty sequence gives a list that is present
// but empty.
std::optional<std::vector<std::uint64_t>> read_index_list(const YamlNode* node) {
  if (node == nullptr) return std::nullopt;
  const auto* items = std::get_if<YamlNode::Sequence>(&node->untagged().value);
  if (items == nullptr) return std::nullopt;
  std::vector<std::uint64_t> out;
  // The first item fixes the shape for the rest, so [1, [2]] and [[1], 2] are both refused. The
  // empty test must come first, because front() needs an item.
  const bool nested = !items->empty() &&
                      std::holds_alternative<YamlNode::Sequence>(items->front()->untagged().value);
  for (const YamlNodePtr& item : *items) {
    if (nested) {
      const auto* row = std::get_if<YamlNode::Sequence>(&item->untagged().value);
      if (row == nullptr) return std::nullopt;
      for (const YamlNodePtr& inner : *row) {
        std::optional<std::uint64_t> index = as_index_item(*inner);
        if (!index.has_value()) return std::nullopt;
        out.push_back(*index);
      }
    } else {
      std::optional<std::uint64_t> index = as_index_item(*item);
      if (!index.has_value()) return std::nullopt;
      out.push_back(*index);
    }
  }
  return out;
}

// Unlike the index list, this skips items that are not text and keeps the others: [a, 3, b] yields
// a and b. The sizes that validate() compares count only the kept names.
std::optional<std::vector<std::string>> read_text_list(const YamlNode* node) {
  if (node == nullptr) return std::nullopt;
  const auto* items = std::get_if<YamlNode::Sequence>(&node->untagged().value);
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const YamlNodePtr& item : *items) {
    if (const std::string* text = as_text(item.get())) out.push_back(*text);
  }
  return out;
}

bool missing_or_empty(const std::optional<std::vector<std::string>>& list) {
  return !list.has_value() || list->empty();
}

}  // namespace

// "/etc/hand.yml" gives "/etc", "/" gives "/", and the empty path stays empty.
std::string config_directory(std::string_view path) {
  if (std::optional<std::string> parent = parent_path(path)) return std::move(*parent);
  // Only the empty path and the root have no parent: the root is its own directory.
  return is_absolute_path(path) ? std::string("/") : std::string();
}

Result<RetargetingConfig> RetargetingConfig::load_from_file(std::string_view path) {
  return load_from_path(std::string(path));
}

Result<RetargetingConfig> RetargetingConfig::load_from_path(const std::string& path) {
  Result<std::string> text = read_utf8_file(path);
  if (!text.has_value()) return fail(str_cat("Failed to read config: ", text.error()));

  Result<YamlNodePtr> root = parse_yaml(*text);
  if (!root.has_value()) return fail(str_cat("YAML parse error: ", root.error()));

  const YamlNode* section = (*root)->find("retargeting");
  if (section == nullptr) return fail("Missing 'retargeting' key in config");

  RetargetingConfig config;
  // Makes the search for a relative urdf_path start beside the configuration file instead of in
  // the working directory.
  config.urdf_dir = config_directory(path);

  // A type that is present but not text is reported as missing too; a text that names no known
  // method gets the message of from_str.
  const std::string* type_text = as_text(section->find("type"));
  if (type_text == nullptr) return fail("Missing 'type' in retargeting config");
  Result<RetargetingType> type = RetargetingType::from_str(*type_text);
  if (!type.has_value()) return fail(type.error());
  config.type = *type;

  // Without a usable value the path stays empty, which validate() turns into an error.
  if (const std::string* text = as_text(section->find("urdf_path"))) config.urdf_path = *text;
  if (std::optional<bool> b = as_bool(section->find("add_dummy_free_joint"))) {
    config.add_dummy_free_joint = *b;
  }
  // The lists have no default to preserve, so they are assigned directly: an absent or unusable
  // key leaves the field without a value.
  config.target_link_human_indices = read_index_list(section->find("target_link_human_indices"));
  if (const std::string* text = as_text(section->find("wrist_link_name"))) {
    config.wrist_link_name = *text;
  }
  config.target_link_names = read_text_list(section->find("target_link_names"));
  config.target_joint_names = read_text_list(section->find("target_joint_names"));
  config.target_origin_link_names = read_text_list(section->find("target_origin_link_names"));
  config.target_task_link_names = read_text_list(section->find("target_task_link_names"));
  config.finger_tip_link_names = read_text_list(section->find("finger_tip_link_names"));
  // The pointers lead into the local `config`, so the table must be used up before that record is
  // moved or returned.
  const std::pair<const char*, double*> numbers[] = {
      {"scaling_factor", &config.scaling_factor}, {"normal_delta", &config.normal_delta},
      {"huber_delta", &config.huber_delta},       {"project_dist", &config.project_dist},
      {"escape_dist", &config.escape_dist},
  };
  for (const auto& [key, field] : numbers) {
    if (std::optional<double> number = as_number(section->find(key))) *field = *number;
  }
  if (std::optional<bool> b = as_bool(section->find("has_joint_limits"))) {
    config.has_joint_limits = *b;
  }
  if (std::optional<bool> b = as_bool(section->find("ignore_mimic_joint"))) {
    config.ignore_mimic_joint = *b;
  }
  // A number outside 0 to 1 is accepted, and build() then makes no filter: -1 turns filtering off.
  if (std::optional<double> number = as_number(section->find("low_pass_alpha"))) {
    config.low_pass_alpha = *number;
  }

  // Reports an incomplete record at load time. build() checks again, because the fields are public
  // and may have changed since.
  Status valid = config.validate();
  if (!valid.has_value()) return fail(valid.error());
  return config;
}

// Stops at the first failure and tests only what the chosen method needs; lists belonging to other
// methods are ignored. Whether the named links exist in the robot is not known here and shows only
// in build().
Status RetargetingConfig::validate() const {
  if (urdf_path.empty()) return fail("retargeting config: urdf_path must not be empty");
  switch (type) {
    case RetargetingType::Vector: {
      if (missing_or_empty(target_origin_link_names)) {
        return fail("vector retargeting requires non-empty target_origin_link_names");
      }
      if (missing_or_empty(target_task_link_names)) {
        return fail("vector retargeting requires non-empty target_task_link_names");
      }
      // Origins and tasks pair up by position, so the counts must agree before either can be
      // measured against the indices.
      const std::size_t origins = target_origin_link_names->size();
      const std::size_t tasks = target_task_link_names->size();
      if (origins != tasks) {
        return fail(str_cat("vector retargeting: target_origin_link_names has ", origins,
                            " entries but target_task_link_names has ", tasks));
      }
      if (!target_link_human_indices.has_value() || target_link_human_indices->empty()) {
        return fail("vector retargeting requires non-empty target_link_human_indices");
      }
      // Three origins need six indices. Seven would pass the halving alone, since 7 / 2 is 3 in
      // integer division, which is why the parity is tested as well.
      const std::size_t indices = target_link_human_indices->size();
      // Compared as indices == 2 * origins without the product overflowing.
      if (indices % 2 != 0 || indices / 2 != origins) {
        return fail(str_cat("vector retargeting: target_link_human_indices must flatten to 2 x ",
                            origins, " entries, got ", indices));
      }
      return {};
    }
    case RetargetingType::Position: {
      if (missing_or_empty(target_link_names)) {
        return fail("position retargeting requires non-empty target_link_names");
      }
      if (!target_link_human_indices.has_value() || target_link_human_indices->empty()) {
        return fail("position retargeting requires non-empty target_link_human_indices");
      }
      // One index for each link, counted after flattening: [[0], [4]] matches two links.
      const std::size_t indices = target_link_human_indices->size();
      const std::size_t links = target_link_names->size();
      if (indices != links) {
        return fail(str_cat("position retargeting: target_link_human_indices has ", indices,
                            " entries but target_link_names has ", links));
      }
      return {};
    }
    // Human indices may be absent here, and build() passes that on. The number of finger tips is
    // not limited at this point beyond being at least one.
    case RetargetingType::DexPilot: {
      if (missing_or_empty(finger_tip_link_names)) {
        return fail("dexpilot retargeting requires non-empty finger_tip_link_names");
      }
      if (!wrist_link_name.has_value() || wrist_link_name->empty()) {
        return fail("dexpilot retargeting requires wrist_link_name");
      }
      return {};
    }
  }
  // Every case returns, so this is reached only when `type` holds none of the three values, which
  // is a programming error and not a bad configuration.
  raise_internal("Retargeting type out of range: ",
                 static_cast<int>(static_cast<RetargetingType::Value>(type)));
}

}  // namespace vorn
