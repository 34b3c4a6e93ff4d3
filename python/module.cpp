// The extension module _native: its definition, its execution step and its attributes.
#include "args.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "py_ref.hpp"

namespace vorn::py {

namespace {

// Defines the _native module through multi-phase initialisation. PyInit__native only returns the
// definition; the interpreter then creates the module and runs native_exec on it through the exec
// slot. That step adds the texts, the two classes and the loader function, all by way of
// add_attribute, which also lists each name in __all__. The first failure ends the import with -1
// and the Python error set.
constexpr const char* kModuleDoc = "Native bindings for vorn-py hand retargeting";
#ifndef VORN_VERSION
#error "VORN_VERSION must be defined by the build (meson's project version)"
#endif
constexpr const char* kVersion = VORN_VERSION;

// Appends `name` to the module's __all__ (made on first use), then sets the attribute. The
// name stays listed when setting the attribute fails.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is recoverable; other lookup errors are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return -1;
    }
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    // The module and `all` now share one list, so the append below shows up in __all__ without
    // setting it again.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
      return -1;
    }
  } else if (!PyList_Check(all.get())) {
    raise_type_mismatch(all.get(), "list");
    return -1;
  }
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) {
    return -1;
  }
  return PyObject_SetAttr(module, key.get(), value);
}

int add_text(PyObject* module, const char* name, const char* text) {
  PyRef value = PyRef::steal(PyUnicode_FromString(text));
  if (!value) {
    return -1;
  }
  return add_attribute(module, name, value.get());
}

int add_type(PyObject* module, const char* name, PyObject* type) {
  // The class getter failed and left its error set, so -1 is enough.
  if (type == nullptr) {
    return -1;
  }
  return add_attribute(module, name, type);
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) {
    return -1;
  }
  // The function keeps the pointer to `def`, so the record must outlive it. The module becomes its
  // self argument and the module name its __module__.
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) {
    return -1;
  }
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) {
    return -1;
  }
  if (!PyUnicode_Check(name.get())) {
    raise_type_mismatch(name.get(), "str");
    return -1;
  }
  // The characters belong to `name`, which must stay alive until add_attribute returns.
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) {
    return -1;
  }
  return add_attribute(module, text, function.get());
}

int native_exec(PyObject* module) {
  return guard<int>(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      raise_type_mismatch(module, "module");
      return -1;
    }
    // Evaluation stops at the first failure, so a class is not created once an earlier step has
    // failed. On a fresh module __all__ ends as __doc__, __version__, RetargetingConfig,
    // SeqRetargeting, load_from_file. Setting __doc__ replaces the text from native_module.
    if (add_text(module, "__doc__", kModuleDoc) < 0 ||
        add_text(module, "__version__", kVersion) < 0 ||
        add_type(module, "RetargetingConfig", retargeting_config_type()) < 0 ||
        add_type(module, "SeqRetargeting", seq_retargeting_type()) < 0 ||
        add_function(module, &load_from_file_def) < 0) {
      return -1;
    }
    return 0;
  });
}

// From 3.13 on, the GIL slot keeps a free-threaded interpreter from enabling the GIL on import, so
// shared state needs its own synchronisation, as in create_once. The zero entry ends the table.
PyModuleDef_Slot native_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(native_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size 0 means no per-module state. The definition must have static storage because the
// interpreter keeps using it after initialisation returns.
PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Native Python extension module for vorn hand retargeting.",
    0,
    nullptr,
    native_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vorn::py

PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&vorn::py::native_module);
}
