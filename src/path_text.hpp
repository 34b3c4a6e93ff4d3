// File-system paths as plain text: absolute or not, joining, and the parent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// These are text rules, not std::filesystem's: the two differ for "", "/", "." and trailing
// separators, and the texts produced here appear in messages.

/// True when `path` begins with "/".
bool is_absolute_path(std::string_view path);

/// `relative` appended to `base` after one "/"; no separator is added when `base` is empty
/// or already ends with one.
std::string join_path(std::string_view base, std::string_view relative);

/// The path with its last component removed; trailing separators make no component and the
/// separators before the last component are dropped ("a//b/" gives "a"). A single relative
/// component gives the empty path; the empty path and the root (only separators) have none.
std::optional<std::string> parent_path(std::string_view path);

}  // namespace vorn
