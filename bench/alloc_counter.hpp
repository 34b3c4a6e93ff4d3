// Counts the heap allocations of a benchmark program through a replaced operator new.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// Include from exactly one source file of each program: the replaced allocation functions
// are defined here, and a program may define them only once.

// The replaced operators below pair malloc with free, which GCC cannot see through once
// they are inlined into the standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

/// Every heap allocation made through operator new in this process so far.
std::size_t g_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
