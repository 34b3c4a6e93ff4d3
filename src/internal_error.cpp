// The out-of-line half of the checks.
#include "internal_error.hpp"

namespace vorn {

std::string index_error_text(std::size_t index, std::size_t size, const char* what) {
  return str_cat("Index ", index, " out of range for ", what, " of size ", size);
}

void raise_index_error(std::size_t index, std::size_t size, const char* what) {
  throw InternalError(index_error_text(index, size, what));
}

}  // namespace vorn
