// Shared pieces of the fuzz targets: a hard check that aborts the run, an in-memory file
// that the readers can open by path, and the accepted message shapes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn::fuzz {

/// Aborts the fuzz run (libFuzzer records the input) when `cond` is false.
inline void require(bool cond, std::string_view what, std::string_view detail = {}) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %.*s [%.*s]\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

/// True when `text` starts with one of `prefixes`.
inline bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

/// True when `text` is "{head}{something}{tail}".
inline bool has_shape(std::string_view text, std::string_view head, std::string_view tail) {
  return text.size() >= head.size() + tail.size() && text.substr(0, head.size()) == head &&
         text.substr(text.size() - tail.size()) == tail;
}

/// An anonymous in-memory file, reachable by a path under /proc/self/fd, rewritten per
/// input: the readers take paths, and this keeps the disk out of the loop.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(::memfd_create(name, 0)) {
    require(fd_ >= 0, "memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  /// Replaces the whole content.
  void write(std::string_view content) {
    require(::ftruncate(fd_, 0) == 0, "ftruncate");
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done,
                                 static_cast<off_t>(done));
      require(n > 0, "pwrite");
      done += static_cast<std::size_t>(n);
    }
  }

  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace vorn::fuzz
