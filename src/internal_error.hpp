// The internal-error exception, the always-on check macro and checked indexing.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "result.hpp"

namespace vorn {

/// An internal error: a broken invariant or a condition that aborts the current call
/// instead of being returned as a message. Caught only at the Python boundary.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// Throws InternalError with the concatenated message. Out of line and cold, so that a
/// check on a hot path costs a compare and a branch.
template <class... Args>
[[noreturn, gnu::cold, gnu::noinline]] void raise_internal(const Args&... args) {
  throw InternalError(str_cat(args...));
}

/// The message of an index outside its container: "Index {} out of range for {} of size {}".
std::string index_error_text(std::size_t index, std::size_t size, const char* what);

/// Throws the InternalError of an index outside its container.
[[noreturn, gnu::cold]] void raise_index_error(std::size_t index, std::size_t size, const char* what);

/// Checks an index against a size; `what` names the container in the message.
inline void check_index(std::size_t index, std::size_t size, const char* what) {
  if (index >= size) [[unlikely]] raise_index_error(index, size, what);
}

/// Element access that turns an out-of-range index into an InternalError.
template <class Container>
decltype(auto) checked_at(Container& container, std::size_t index, const char* what) {
  check_index(index, container.size(), what);
  return container[index];
}

}  // namespace vorn

/// Always-on check: on failure throws vorn::InternalError with the concatenated message.
#define VORN_CHECK(cond, ...)                      \
  do {                                             \
    if (!(cond)) [[unlikely]] {                    \
      ::vorn::raise_internal(__VA_ARGS__);         \
    }                                              \
  } while (0)
