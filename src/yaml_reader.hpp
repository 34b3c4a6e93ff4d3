// A YAML document as a generic tree, with plain scalars typed by the YAML 1.2 core schema.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"

namespace vorn {

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

/// One node. Integers keep every value from -2^63 to 2^64-1 exactly; a tagged node carries
/// its tag and the node it tags.
struct YamlNode {
  struct Null {};
  struct Integer {
    bool negative = false;       // value = negative ? -magnitude : magnitude
    std::uint64_t magnitude = 0;
  };
  struct Tagged {
    std::string tag;
    YamlNodePtr node;
  };
  using Sequence = std::vector<YamlNodePtr>;
  using Mapping = std::vector<std::pair<YamlNodePtr, YamlNodePtr>>;  // document order

  std::variant<Null, bool, Integer, double, std::string, Sequence, Mapping, Tagged> value;

  /// This node with any tags looked through.
  const YamlNode& untagged() const;

  /// The value of the entry whose key is a text equal to `key` (tags looked through);
  /// nothing when absent or when this is no mapping.
  const YamlNode* find(std::string_view key) const;
};

/// Parses one whole text. An empty text (or only comments) gives a null root. More than
/// one document, a repeated mapping key and every syntax error are failures; the message
/// names line and column where the parser gives them.
Result<YamlNodePtr> parse_yaml(std::string_view text);

}  // namespace vorn
