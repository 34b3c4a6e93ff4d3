// PyRef: the one owner of a Python reference, released when it goes out of scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vorn::py {

/// A move-only owner of one strong reference (or of nothing). Wrap every new reference on
/// the line that creates it; hand it on with release().
class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = other.obj_;
      other.obj_ = nullptr;
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  /// Takes over a new reference (nullptr allowed: an empty PyRef).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }

  /// Adds a reference to a borrowed object and owns that one.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  /// The object, still owned here.
  PyObject* get() const noexcept { return obj_; }

  /// Gives the reference away; this PyRef is empty afterwards.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}

  PyObject* obj_ = nullptr;
};

}  // namespace vorn::py
