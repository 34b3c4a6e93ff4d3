// The retargeting method keyword.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vorn {

/// One of the three retargeting methods.
class RetargetingType {
 public:
  enum Value : std::uint8_t { Vector = 0, Position = 1, DexPilot = 2 };

  constexpr RetargetingType(Value value) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }        // NOLINT: allows switch

  /// Parses after Unicode default full lower-casing (final sigma included); nothing is
  /// trimmed. Error: "Unknown retargeting type: {}" with the lower-cased text.
  static Result<RetargetingType> from_str(std::string_view text);

  /// "vector", "position" or "dexpilot".
  static std::string_view canonical_name(RetargetingType type);

 private:
  Value value_;
};

/// Unicode default full lower-casing of UTF-8 text (ICU, root locale).
std::string unicode_lower(std::string_view text);

}  // namespace vorn
