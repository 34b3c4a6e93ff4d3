// The out-of-line half of the checks.
#include "internal_error.hpp"

namespace vorn {

void raise_index_error(std::size_t index, std::size_t size, const char* what) {
  raise_internal("Index ", index, " out of range for ", what, " of size ", size);
}

}  // namespace vorn
