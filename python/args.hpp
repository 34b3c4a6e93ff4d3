// Argument binding with the module's error texts, and the argument conversions of the
// module (text, float, bool, unsigned index, lists, path, the index-list input).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn::py {

/// A keyword-only parameter.
struct KeywordOnlyParam {
  const char* name;
  bool required;
};

/// The parameter description of one Python callable: no positional-only parameters, no
/// *args, no **kwargs.
struct ParamSpec {
  const char* name;        // Python name of the callable, e.g. "retarget"
  const char* class_name;  // "SeqRetargeting" for a method, nullptr for a module function
  std::span<const char* const> positional;  // positional-or-keyword parameters, in order
  std::size_t required_positional;          // how many leading ones are required
  std::span<const KeywordOnlyParam> keyword_only;
};

/// A METH_FASTCALL | METH_KEYWORDS function (the public name of this type is 3.13+).
using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// Such a function as the PyCFunction that a PyMethodDef holds.
inline PyCFunction as_method(FastWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

/// The most parameters any callable of the module has.
inline constexpr std::size_t kMaxParams = 19;

/// The arguments bound to a ParamSpec: one borrowed object per parameter (positional ones
/// first, then keyword-only ones), nullptr for a parameter that was not given.
struct BoundArgs {
  std::array<PyObject*, kMaxParams> values{};
  PyObject* operator[](std::size_t i) const;
};

/// Binds a vectorcall argument vector. Returns false with TypeError set, checking in the
/// interpreter's order (keywords bound first, then too many positional arguments, then
/// missing ones) with the module's texts, which callers match on:
/// "{}() takes {} positional arguments but {} was/were given" ("arguments" also for one
/// parameter; "from {} to {}" when some are optional; keyword arguments are not counted),
/// "{}() got an unexpected keyword argument '{}'", "{}() got multiple values for argument
/// '{}'", "{}() missing {} required positional/keyword argument(s): 'a', 'b', and 'c'".
bool bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames, BoundArgs& out);

/// The same for a tuple of positional arguments and an optional dict of keywords (tp_new).
bool bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs, BoundArgs& out);

/// Finishes one argument's conversion: when `converted` is false and a TypeError is set, it
/// becomes TypeError "argument '{name}': {text}" with the replaced error's cause; other
/// errors stay. Returns `converted`.
bool argument(const char* name, bool converted);

/// A str (or subclass) as UTF-8. TypeError (type mismatch) otherwise; UnicodeEncodeError
/// for lone surrogates.
bool to_text(PyObject* obj, std::string& out);

/// A float directly, else the interpreter's float conversion (int, __float__, __index__).
bool to_double(PyObject* obj, double& out);

/// True or False exactly, or a numpy boolean scalar through its truth conversion, recognised
/// by its type's module "numpy" and name "bool_" or "bool". TypeError otherwise.
bool to_bool(PyObject* obj, bool& out);

/// An int or an object with __index__, as an unsigned 64-bit integer; OverflowError for
/// negative or too large values.
bool to_index(PyObject* obj, std::uint64_t& out);

/// A str or an os.PathLike giving a str, encoded with the file-system encoding.
bool to_path(PyObject* obj, std::string& out);

/// A sequence other than str, items taken by iteration and converted in order.
bool to_double_list(PyObject* obj, std::vector<double>& out);
bool to_text_list(PyObject* obj, std::vector<std::string>& out);
bool to_index_list(PyObject* obj, std::vector<std::uint64_t>& out);

/// The index-list input: a flat list of indices, else a list of lists of indices
/// (flattened row after row). TypeError "failed to extract enum IndicesInput ('Flat |
/// Nested')" with one reason line per variant when both fail.
bool to_indices_input(PyObject* obj, std::vector<std::uint64_t>& out);

/// Result conversions: new objects, nullptr with the error set.
PyObject* list_of_doubles(std::span<const double> values);
PyObject* list_of_texts(std::span<const std::string> values);
PyObject* list_of_indices(std::span<const std::uint64_t> values);

}  // namespace vorn::py
