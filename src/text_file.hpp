// Reading a whole file as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace vorn {

/// Reads the whole file at `path` (a file-system path as bytes) and checks that it is
/// valid UTF-8. The error is a short description from the file system ("No such file or
/// directory", "Is a directory", ...) or "invalid UTF-8 at byte N".
Result<std::string> read_utf8_file(const std::string& path);

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace vorn
