// A strict, read-only XML element tree (expat underneath), flat so that no walk recurses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace vorn {

/// One element: its local name, its unprefixed attributes and its child elements.
struct XmlElement {
  std::string local_name;
  /// Attributes without a namespace prefix, in document order (name, value).
  std::vector<std::pair<std::string, std::string>> attributes;
  /// Positions of the child elements in XmlDocument::elements, in document order.
  std::vector<std::uint32_t> children;

  /// The value of the unprefixed attribute `name`, or nothing.
  std::optional<std::string_view> attribute(std::string_view name) const;
};

/// A parsed document: every element in one list; the root element is at position 0.
struct XmlDocument {
  std::vector<XmlElement> elements;

  const XmlElement& root() const;
  const XmlElement& element(std::uint32_t index) const;  // checked
};

/// Parses one whole text. Refuses anything that is not well-formed XML 1.0 and any
/// document type declaration. The error text names line and column, for example
/// "mismatched tag at line 3, column 2".
Result<XmlDocument> parse_xml(std::string_view text);

}  // namespace vorn
