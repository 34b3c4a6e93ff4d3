// Decimal numbers in text: the grammar shared by the robot description and the YAML core
// schema, and string-to-double conversion that ignores the process's locale.
#pragma once

#include <string_view>

namespace vorn {

/// True when `text` is a decimal number and nothing else: an optional sign (+ or -), digits
/// with at most one decimal point and at least one digit before or after it, then an
/// optional exponent (e or E, an optional sign, at least one digit). No blanks, no digit
/// grouping, no hexadecimal form, no words such as inf or nan.
bool is_decimal_number(std::string_view text);

/// The double that strtod gives for the whole of `text` in the "C" locale, whatever the
/// process's numeric locale is: the nearest double, an infinity of the same sign past the
/// range, zero or a subnormal below it. `text` must be one whole number that strtod reads
/// (a decimal number or a "0x" hexadecimal integer); anything else is an InternalError.
double c_locale_strtod(std::string_view text);

}  // namespace vorn
