// Decimal-number grammar and C-locale conversion.
#include "decimal_number.hpp"

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "internal_error.hpp"

namespace vorn {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // "1." and ".5" are numbers; "." and ".e1" are not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == text.size();
}

double c_locale_strtod(std::string_view text) {
  // Created once and never freed: strtod_l only reads it, from any thread.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  VORN_CHECK(c_locale != locale_t{}, "Cannot create the C locale");
  const std::string terminated(text);  // strtod reads up to a NUL
  char* end = nullptr;
  const double value = strtod_l(terminated.c_str(), &end, c_locale);
  VORN_CHECK(!terminated.empty() && end == terminated.c_str() + terminated.size(),
             "Not one whole number: '", text, "'");
  return value;
}

}  // namespace vorn
