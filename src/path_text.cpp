// File-system paths as plain text.
#include "path_text.hpp"

namespace vorn {

// Treats paths purely as text, without touching the file system, so "." and ".." get no special
// handling.
bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // the empty path or the root
  // Searching from end - 1 skips trailing separators: "a//b/" has end 4, finds the slash at 2, and
  // the next loop trims to "a".
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return std::string(path.substr(0, parent_end));
}

}  // namespace vorn
