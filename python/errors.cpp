// Python exceptions of the module and the internal-error type.
#include "errors.hpp"

#include <cstdio>
#include <new>

#include "py_ref.hpp"

namespace vorn::py {

namespace {

// Builds the module's Python exceptions and turns C++ failures into them. An exception caught by
// guard is rethrown in raise_current_exception to learn its type, and its text goes to
// raise_internal_error, which reports it on stderr and raises the internal-error type. That type
// is created through create_once, so concurrent first calls settle on one object. Message texts
// pass through new_text, so malformed UTF-8 cannot stop a report.
constexpr const char* kNoMessage = "internal error without a message";

// Null until first use; afterwards it holds a strong reference that is never dropped, which is why
// callers get a borrowed pointer.
std::atomic<PyObject*> g_internal_error_type{nullptr};

}  // namespace

PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched error may still be a bare type with unbuilt arguments; normalising makes value a
  // real exception instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  // Only the value is returned, so the separately fetched traceback must be attached to it or it
  // would be lost.
  if (value_ref && traceback_ref) {
    PyException_SetTraceback(value_ref.get(), traceback_ref.get());
  }
  return value_ref;
#endif
}

PyObject* internal_error_type() {
  return create_once(g_internal_error_type, [] {
    // Derived from BaseException so that `except Exception` in user code does not swallow
    // our own bugs.
    return PyErr_NewExceptionWithDoc(
        "vorn_py._native.InternalError",
        "An internal error of the retargeting core; the aborted call had no effect.",
        PyExc_BaseException, nullptr);
  });
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise_message(PyObject* exc_type, std::string_view message) {
  PyRef text = PyRef::steal(new_text(message));
  // The failed decode has already set its own error, so callers find an exception set either way.
  if (!text) {
    return;
  }
  PyErr_SetObject(exc_type, text.get());
}

void raise_type_mismatch(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  // Passing an int where "str" is expected gives "'int' object is not an instance of 'str'".
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

bool check_instance(PyObject* self, PyObject* type, const char* expected) {
  // The class getter has already set its error, which a type mismatch here would overwrite.
  if (type == nullptr) {
    return false;
  }
  if (self == nullptr || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
    raise_type_mismatch(self == nullptr ? Py_None : self, expected);
    return false;
  }
  return true;
}

void raise_internal_error(std::string_view message) {
  if (message.empty()) {
    message = kNoMessage;
  }
  // The report goes straight to the file descriptor's stream: sys.stderr may be replaced or
  // gone, and an internal error should be visible even then.
  std::fprintf(stderr, "vorn_py: internal error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  PyObject* type = internal_error_type();
  if (type == nullptr) {
    return;
  }
  raise_message(type, message);
}

std::string current_exception_text() noexcept {
  try {
    try {
      // Rethrowing recovers the static type of the exception being handled; with none active it
      // would terminate the process. The outer try catches a failed allocation while the string is
      // built, and an empty string is returned.
      throw;
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("unknown C++ exception");
    }
  } catch (...) {
    // Copying the message itself failed (out of memory).
    return std::string();
  }
}

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
}

}  // namespace vorn::py
