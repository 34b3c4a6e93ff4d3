// The retargeting method keyword: parsing and canonical names.
#include "constants.hpp"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <string>

#include "internal_error.hpp"

namespace vorn {

std::string unicode_lower(std::string_view text) {
  VORN_CHECK(text.size() <= static_cast<std::size_t>(INT32_MAX), "Text of ", text.size(),
             " bytes is too long for case mapping");
  // The root locale gives the language-neutral default mapping (no Turkish or Lithuanian
  // rules); ICU applies the final-sigma context and one-to-many mappings itself.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

Result<RetargetingType> RetargetingType::from_str(std::string_view text) {
  std::string lowered = unicode_lower(text);
  if (lowered == "vector") return RetargetingType(Vector);
  if (lowered == "position") return RetargetingType(Position);
  if (lowered == "dexpilot") return RetargetingType(DexPilot);
  return fail(str_cat("Unknown retargeting type: ", lowered));
}

std::string_view RetargetingType::canonical_name(RetargetingType type) {
  switch (type) {
    case Vector:
      return "vector";
    case Position:
      return "position";
    case DexPilot:
      return "dexpilot";
  }
  raise_internal("Retargeting type out of range: ", static_cast<int>(static_cast<Value>(type)));
}

}  // namespace vorn
