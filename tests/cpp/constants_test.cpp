// Tests for the retargeting method keyword and Unicode lower-casing.
#include "constants.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

struct TypeCase {
  std::string text;
  RetargetingType expected;
};

TEST(RetargetingTypeTest, AcceptsTheThreeNamesInAnyCase) {
  const TypeCase cases[] = {
      {"vector", RetargetingType::Vector},     {"VECTOR", RetargetingType::Vector},
      {"Vector", RetargetingType::Vector},     {"vEcToR", RetargetingType::Vector},
      {"position", RetargetingType::Position}, {"Position", RetargetingType::Position},
      {"POSITION", RetargetingType::Position}, {"dexpilot", RetargetingType::DexPilot},
      {"DexPilot", RetargetingType::DexPilot}, {"DEXPILOT", RetargetingType::DexPilot},
  };
  for (const TypeCase& c : cases) {
    Result<RetargetingType> parsed = RetargetingType::from_str(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(static_cast<RetargetingType::Value>(*parsed),
              static_cast<RetargetingType::Value>(c.expected))
        << c.text;
  }
}

struct UnknownCase {
  std::string text;
  std::string message;
};

TEST(RetargetingTypeTest, RejectsOtherTextsWithTheLowerCasedText) {
  const UnknownCase cases[] = {
      {" vector", "Unknown retargeting type:  vector"},
      {"vector ", "Unknown retargeting type: vector "},
      {"POSE", "Unknown retargeting type: pose"},
      {"", "Unknown retargeting type: "},
      {"dex_pilot", "Unknown retargeting type: dex_pilot"},
      {"VECTORS", "Unknown retargeting type: vectors"},
      // Final sigma: the last capital sigma of a word becomes the final form.
      {"\xCE\xA3\xCE\x91\xCE\xA3", "Unknown retargeting type: \xCF\x83\xCE\xB1\xCF\x82"},
      // Capital I with dot above maps to two code points: i and combining dot above.
      {"\xC4\xB0", "Unknown retargeting type: i\xCC\x87"},
      {"\xC3\x84PFEL", "Unknown retargeting type: \xC3\xA4pfel"},
      // An embedded NUL is kept, not a terminator.
      {std::string("vec\0tor", 7), std::string("Unknown retargeting type: vec\0tor", 33)},
  };
  for (const UnknownCase& c : cases) {
    Result<RetargetingType> parsed = RetargetingType::from_str(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(RetargetingTypeTest, KelvinSignLowerCasesToAsciiK) {
  // U+212A KELVIN SIGN lower-cases to ASCII k: the full Unicode table, not an ASCII fold.
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");
  EXPECT_EQ(unicode_lower("ABC def"), "abc def");
  EXPECT_EQ(unicode_lower(""), "");
}

TEST(RetargetingTypeTest, CanonicalNamesRoundTrip) {
  const RetargetingType types[] = {RetargetingType::Vector, RetargetingType::Position,
                                   RetargetingType::DexPilot};
  const char* names[] = {"vector", "position", "dexpilot"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RetargetingType::canonical_name(types[i]), names[i]);
    Result<RetargetingType> parsed = RetargetingType::from_str(names[i]);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(static_cast<int>(static_cast<RetargetingType::Value>(*parsed)), i);
  }
}

}  // namespace
}  // namespace vorn
