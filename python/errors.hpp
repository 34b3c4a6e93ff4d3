// Python exceptions of the module: core messages, type mismatches, the internal-error type
// and the guard that keeps C++ exceptions from crossing into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "py_ref.hpp"

namespace vorn::py {

/// Creates a process-wide object once, safely under concurrent first use: the first
/// finished `make()` wins, a loser releases its own object. Returns a borrowed reference
/// owned by `slot` for the rest of the process, or nullptr with the Python error set.
template <class Make>
PyObject* create_once(std::atomic<PyObject*>& slot, Make&& make) {
  PyObject* existing = slot.load(std::memory_order_acquire);
  if (existing != nullptr) {
    return existing;
  }
  PyObject* created = make();
  if (created == nullptr) {
    return nullptr;
  }
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, created, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return created;
  }
  Py_DECREF(created);
  return expected;
}

/// Takes the exception being raised, normalised, as one object, and clears the error
/// indicator. Empty when none is set.
PyRef fetch_exception();

/// The internal-error exception type "vorn_py._native.InternalError", derived directly from
/// BaseException; created once per process. Borrowed, or nullptr with the error set.
PyObject* internal_error_type();

/// A new str from UTF-8 bytes; invalid sequences become U+FFFD. nullptr with the error set.
PyObject* new_text(std::string_view text);

/// Raises `exc_type` with the message as its single argument (invalid UTF-8 replaced).
void raise_message(PyObject* exc_type, std::string_view message);

/// Raises TypeError "'{}' object is not an instance of '{}'" (type name of `obj`, then
/// `expected`), or "'None' is not an instance of '{}'" for None.
void raise_type_mismatch(PyObject* obj, const char* expected);

/// True when `self` is an instance of `type`. Otherwise false with the error set: the
/// class getter's own error when `type` is nullptr, else raise_type_mismatch for `self`
/// (None when it is nullptr) and `expected`.
bool check_instance(PyObject* self, PyObject* type, const char* expected);

/// Writes a short report of an internal error to the process's standard error stream and
/// raises the internal-error exception with `message` (a fixed text when it is empty).
void raise_internal_error(std::string_view message);

/// The text of the exception being handled; call only inside a catch block. Never throws.
std::string current_exception_text() noexcept;

/// Raises the exception being handled as the internal-error exception; call only inside a
/// catch block.
void raise_current_exception() noexcept;

/// Runs one entry point's body; any C++ exception that leaves it becomes the internal-error
/// exception and `on_error` is returned (nullptr or -1, with the Python error set).
template <class R, class Body>
R guard(R on_error, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    raise_current_exception();
    return on_error;
  }
}

}  // namespace vorn::py
