// Decimal numbers under a process locale whose decimal separator is a comma: the C-locale
// conversion and the two readers that share it keep reading "1.5" as one and a half.
#include "decimal_number.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "internal_error.hpp"
#include "test_support.hpp"
#include "urdf.hpp"
#include "yaml_reader.hpp"

namespace vorn {
namespace {

using vorn::testing::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Only LC_NUMERIC matters here; localedef fills in the other categories and warns about
// them, so its exit status says nothing and the setlocale call decides.
constexpr const char* kCommaLocaleSource =
    "LC_NUMERIC\n"
    "decimal_point \"<U002C>\"\n"
    "thousands_sep \"<U002E>\"\n"
    "grouping 3;3\n"
    "END LC_NUMERIC\n";

// Switches the process's LC_NUMERIC to a locale compiled for the test, and back.
class DecimalCommaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(current, nullptr);
    saved_ = current;
    const std::string source = dir_.write("comma.src", kCommaLocaleSource);
    const std::string command = "localedef -c -i '" + source + "' -f ANSI_X3.4-1968 '" +
                                (dir_.path() / "comma").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    const bool switched = std::setlocale(LC_NUMERIC, "comma") != nullptr;
    ::unsetenv("LOCPATH");
    if (!switched) GTEST_SKIP() << "no decimal-comma locale (localedef unavailable?)";
    // The plain conversion now stops at the point: the locale really is in force.
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);
  }
  void TearDown() override { std::setlocale(LC_NUMERIC, saved_.c_str()); }

 private:
  TempDir dir_;
  std::string saved_;
};

struct ValueCase {
  const char* text;
  double value;
};

TEST_F(DecimalCommaTest, CLocaleConversionReadsAPoint) {
  const ValueCase cases[] = {
      {"1.5", 1.5},     {"-2.5e-1", -0.25}, {"0.1", 0.1},
      {"1.5e400", kInf}, {"0x10000000000000000", 18446744073709551616.0},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(c_locale_strtod(c.text), c.value) << c.text;
  // What the locale would read whole is not a number here.
  EXPECT_THROW(c_locale_strtod("1,5"), InternalError);
}

TEST_F(DecimalCommaTest, RobotDescriptionNumbers) {
  // The values past the double range go through strtod rather than from_chars.
  const ValueCase cases[] = {
      {"1.5", 1.5}, {"1.5e400", kInf}, {"-2.5e400", -kInf}, {"2.5e-400", 0.0},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(parse_urdf_number(c.text), c.value) << c.text;
  EXPECT_EQ(parse_urdf_number("1,5"), std::nullopt);
}

std::optional<double> yaml_float(const std::string& text) {
  Result<YamlNodePtr> root = parse_yaml("v: " + text);
  if (!root.has_value()) return std::nullopt;
  const YamlNode* value = (*root)->find("v");
  if (value == nullptr) return std::nullopt;
  const double* number = std::get_if<double>(&value->value);
  return number != nullptr ? std::optional<double>(*number) : std::nullopt;
}

TEST_F(DecimalCommaTest, YamlCoreSchemaFloats) {
  const ValueCase cases[] = {
      {"1.5", 1.5},
      {"-2.5E-1", -0.25},
      {"1.5e400", kInf},
      // Integers past 64 bits and octal ones become floats by the same conversion.
      {"18446744073709551616", 18446744073709551616.0},
      {"0o2000000000000000000000", 18446744073709551616.0},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(yaml_float(c.text), c.value) << c.text;
  EXPECT_EQ(yaml_float("1,5"), std::nullopt);  // a text
}

TEST(CLocaleStrtodTest, RefusesTextItDoesNotReadWhole) {
  for (const char* text : {"", "1.5x", "1 ", "abc"}) {
    EXPECT_THROW(c_locale_strtod(text), InternalError) << "'" << text << "'";
  }
  EXPECT_THROW(c_locale_strtod(std::string_view("1\0" "2", 3)), InternalError);
}

}  // namespace
}  // namespace vorn
