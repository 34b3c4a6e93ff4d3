// What the module's translation units share: the two class types and the module function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "seq_retarget.hpp"

namespace vorn::py {

/// The class RetargetingConfig, created once per process on first use. Borrowed, or
/// nullptr with the Python error set.
PyObject* retargeting_config_type();

/// The class SeqRetargeting, created once per process on first use. Borrowed, or nullptr
/// with the Python error set.
PyObject* seq_retargeting_type();

/// A new instance of `type` from its tp_alloc, its C++ part still to be constructed in
/// place by the caller. nullptr with the error set when `type` is nullptr (the class
/// getter's error) or the allocation fails.
inline PyObject* alloc_instance(PyObject* type) {
  if (type == nullptr) {
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  return tp->tp_alloc(tp, 0);
}

/// A new SeqRetargeting object that owns `retargeter` behind a fresh, unpoisoned lock; the
/// retargeter is discarded when the object cannot be allocated. nullptr with the error set.
PyObject* new_seq_retargeting(vorn::SeqRetargeting&& retargeter);

/// The method record of the module function load_from_file(path).
extern PyMethodDef load_from_file_def;

}  // namespace vorn::py
