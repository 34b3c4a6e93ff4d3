// What the module's translation units share: the two class types, the module function and
// the prologue of every entry point (guard, argument binding, receiver check).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "args.hpp"
#include "errors.hpp"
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

/// Checks a member's receiver: true, or false with TypeError set.
using ReceiverCheck = bool (*)(PyObject* self);

/// The receiver check of a module function, a static method or a constructor: none.
inline bool any_receiver(PyObject* /*self*/) {
  return true;
}

/// What a callable does once its arguments are bound and its receiver checked: a new
/// reference, or nullptr with the Python error set.
using CallBody = PyObject* (*)(PyObject* self, const BoundArgs& args);

/// Behind one guard: binds the arguments with `bind`, then checks the receiver, then runs
/// Body. Binding comes first, so a wrong argument count is reported before a stranger
/// receiver.
template <ReceiverCheck Check, CallBody Body, class Bind>
PyObject* bound_call(PyObject* self, Bind&& bind) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArgs bound;
    if (!bind(bound) || !Check(self)) {
      return nullptr;
    }
    return Body(self, bound);
  });
}

/// A METH_FASTCALL | METH_KEYWORDS entry point with the parameters of Spec.
template <const ParamSpec& Spec, ReceiverCheck Check, CallBody Body>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) noexcept {
  return bound_call<Check, Body>(self, [&](BoundArgs& bound) {
    return bind_fastcall(Spec, args, nargsf, kwnames, bound);
  });
}

/// A tp_new slot with the parameters of Spec; Body gets the type as its receiver.
template <const ParamSpec& Spec, CallBody Body>
PyObject* new_method(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return bound_call<any_receiver, Body>(reinterpret_cast<PyObject*>(type), [&](BoundArgs& bound) {
    return bind_tuple_dict(Spec, args, kwargs, bound);
  });
}

/// A member without arguments (getter, repr): behind one guard, checks the receiver, then
/// returns `body()`.
template <ReceiverCheck Check, class Body>
PyObject* checked_member(PyObject* self, Body&& body) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!Check(self)) {
      return nullptr;
    }
    return body();
  });
}

}  // namespace vorn::py
