// Failures as values: a result or an error message text.
#pragma once

#include <expected>
#include <sstream>
#include <string>
#include <utility>

namespace vorn {

/// A value or the error message that explains why there is none.
template <class T>
using Result = std::expected<T, std::string>;

/// Success, or the error message of a failure.
using Status = std::expected<void, std::string>;

/// Wraps an error message for returning from a function that yields Result or Status.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

/// Concatenates texts and integers into one message (g++ 12 has no <format>).
template <class... Args>
std::string str_cat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

}  // namespace vorn
