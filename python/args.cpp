// Argument binding and conversions of the module.
#include "args.hpp"

#include <algorithm>
#include <cstring>

#include "errors.hpp"
#include "internal_error.hpp"
#include "py_ref.hpp"

namespace vorn::py {

namespace {

// Binds call arguments to parameter slots and converts values between Python and C++. Positional
// values are bound first, then keywords; finish_binding judges the result last, since a missing
// argument shows only when both are in. Slots number the positional parameters first and the
// keyword-only ones after them; they hold borrowed references, with null for a parameter not
// given. A converter that fails returns false with a Python exception set. The list converters
// share to_list, and argument() adds the parameter's name to a TypeError.
constexpr const char* kStrAsList = "a str cannot be taken as a list of items";

// A lying __len__ must not make us allocate without bound; the vector grows past it.
constexpr Py_ssize_t kMaxReserve = 1 << 16;

// Builds the name shown in messages: class Foo and name bar give "Foo.bar()", and a null class
// name gives "bar()".
std::string full_name(const ParamSpec& spec) {
  std::string name;
  if (spec.class_name != nullptr) {
    name += spec.class_name;
    name += '.';
  }
  name += spec.name;
  name += "()";
  return name;
}

std::size_t param_count(const ParamSpec& spec) {
  return spec.positional.size() + spec.keyword_only.size();
}

// The slot of the parameter a keyword names, or param_count(spec) when none.
std::size_t find_keyword(const ParamSpec& spec, PyObject* key) {
  for (std::size_t i = 0; i < spec.positional.size(); ++i) {
    // This comparison raises no exception but needs a str, so bind_keyword checks the type of the
    // key before it comes here.
    if (PyUnicode_CompareWithASCIIString(key, spec.positional[i]) == 0) {
      return i;
    }
  }
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, spec.keyword_only[i].name) == 0) {
      // Keyword-only parameters follow the positional ones: with three positional parameters, the
      // first keyword-only one has slot 3.
      return spec.positional.size() + i;
    }
  }
  return param_count(spec);
}

bool bind_positional(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                     BoundArgs& out) {
  // The slot array has a fixed size, so the specification must fit before any slot is filled.
  VORN_CHECK(param_count(spec) <= kMaxParams, "Too many parameters for ", spec.name);
  VORN_CHECK(spec.required_positional <= spec.positional.size(), "Bad parameter spec for ",
             spec.name);
  out.values.fill(nullptr);
  // Surplus positional arguments are left out without an error here; finish_binding reports them
  // from nargs, after any keyword error has had its turn.
  const auto n = std::min(static_cast<std::size_t>(nargs), spec.positional.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.values[i] = args[i];
  }
  return true;
}

bool bind_keyword(const ParamSpec& spec, const std::string& name, PyObject* key,
                  PyObject* value, BoundArgs& out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", name.c_str());
    return false;
  }
  const std::size_t slot = find_keyword(spec, key);
  if (slot == param_count(spec)) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", name.c_str(),
                 key);
    return false;
  }
  // A filled slot means that the value already came by position or by an earlier keyword: for f(a)
  // called as f(1, a=2), slot 0 holds 1 by now.
  if (checked_at(out.values, slot, "bound arguments") != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", name.c_str(), key);
    return false;
  }
  // No new reference is taken, so the caller's arguments must outlive the bound ones.
  out.values[slot] = value;
  return true;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython joins missing names.
std::string join_missing(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

void raise_missing(const std::string& name, const std::vector<const char*>& missing,
                   const char* kind) {
  const std::string names = join_missing(missing);
  PyErr_Format(PyExc_TypeError, "%s missing %zu required %s argument%s: %s", name.c_str(),
               missing.size(), kind, missing.size() == 1 ? "" : "s", names.c_str());
}

// The checks made after the keywords are bound: too many positional arguments, then
// missing positional ones, then missing keyword-only ones.
bool finish_binding(const ParamSpec& spec, const std::string& name, Py_ssize_t nargs,
                    const BoundArgs& out) {
  const auto n_pos = static_cast<Py_ssize_t>(spec.positional.size());
  if (nargs > n_pos) {
    // Callers match on this text: "arguments" even for one parameter, and keyword
    // arguments given alongside are not counted.
    const auto required = static_cast<Py_ssize_t>(spec.required_positional);
    // The verb follows the number given, not the number accepted: "1 was given", "3 were given".
    const char* verb = nargs == 1 ? "was" : "were";
    if (required < n_pos) {
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zd to %zd positional arguments but %zd %s given", name.c_str(),
                   required, n_pos, nargs, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                   name.c_str(), n_pos, nargs, verb);
    }
    return false;
  }
  // One vector serves both passes: the early return after the first guarantees that it is empty
  // when the keyword-only pass begins.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < spec.required_positional; ++i) {
    if (out[i] == nullptr) {
      missing.push_back(spec.positional[i]);
    }
  }
  if (!missing.empty()) {
    raise_missing(name, missing, "positional");
    return false;
  }
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (spec.keyword_only[i].required && out[spec.positional.size() + i] == nullptr) {
      missing.push_back(spec.keyword_only[i].name);
    }
  }
  if (!missing.empty()) {
    raise_missing(name, missing, "keyword");
    return false;
  }
  return true;
}

// Takes the pending exception as one reason line "{type}: {text}" of the IndicesInput
// error. Only ordinary exceptions are taken; anything else (KeyboardInterrupt) stays set
// and an empty PyRef comes back.
PyRef take_reason() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    return PyRef();
  }
  // The exception is taken before str() is called on it, because Python code should not run with
  // an error pending.
  PyRef exc = fetch_exception();
  if (!exc) {
    return PyRef::steal(PyUnicode_FromString("unknown error"));
  }
  PyRef text = PyRef::steal(PyObject_Str(exc.get()));
  // A failing str() leaves its own exception set, and the empty result tells the caller to pass
  // that one on.
  if (!text) {
    return PyRef();
  }
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(exc.get())));
  if (!type_name) {
    return PyRef();
  }
  return PyRef::steal(PyUnicode_FromFormat("%U: %U", type_name.get(), text.get()));
}

template <class T, class Item>
bool to_list(PyObject* obj, std::vector<T>& out, Item&& item) {
  // A str is itself a sequence of str, so without this test to_text_list would split "abc" into
  // three items.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, kStrAsList);
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_type_mismatch(obj, "Sequence");
    return false;
  }
  // Cleared only after the type checks: a rejected object leaves `out` untouched, but an item that
  // fails leaves the items converted before it.
  out.clear();
  const Py_ssize_t size = PySequence_Size(obj);
  // The length serves only to reserve space, so a failing __len__ is forgiven and the iteration
  // decides.
  if (size < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min(size, kMaxReserve)));
  }
  // Exact lists and tuples iterate like their iterators would, without making one; the
  // list's length is read again at every step because a conversion may change it. Without
  // the interpreter lock another thread may change a list under us, so there only tuples
  // take this road.
#ifdef Py_GIL_DISABLED
  const bool is_list = false;
#else
  const bool is_list = PyList_CheckExact(obj);
#endif
  if (is_list || PyTuple_CheckExact(obj)) {
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj)); ++i) {
      // The conversion may run Python code that removes the item from the list, so a reference is
      // held until it is done.
      PyRef entry = PyRef::borrow(is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i));
      T value{};
      if (!item(entry.get(), value)) {
        return false;
      }
      out.push_back(std::move(value));
    }
    return true;
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) {
    return false;
  }
  while (true) {
    PyRef entry = PyRef::steal(PyIter_Next(iter.get()));
    if (!entry) {
      // PyIter_Next gives null both at the end and on failure; only a pending error tells the two
      // apart.
      return PyErr_Occurred() == nullptr;
    }
    T value{};
    if (!item(entry.get(), value)) {
      return false;
    }
    out.push_back(std::move(value));
  }
}

// A numpy boolean scalar type, known by its module and name only (numpy is never imported).
bool is_numpy_bool_type(PyTypeObject* type) {
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) {
    // A failed lookup simply means no match; the error is cleared so that to_bool can raise its
    // own.
    PyErr_Clear();
    return false;
  }
  // The scalar's name is bool_ or bool depending on the numpy release. The module test below keeps
  // out other types with these names.
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
    return false;
  }
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  // A class may set __module__ to any object, so its type is tested before the comparison.
  return PyUnicode_Check(module.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// The slots of the new list are null, so each caller fills them all before handing the list out.
PyObject* new_list(std::size_t size) {
  return PyList_New(static_cast<Py_ssize_t>(size));
}

}  // namespace

// Returns a borrowed reference, or null when the parameter was not given. Callers count slots as
// the binder does, keyword-only ones after all positional ones.
PyObject* BoundArgs::operator[](std::size_t i) const {
  return checked_at(values, i, "bound arguments");
}

bool bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames, BoundArgs& out) {
  // nargsf may carry the vectorcall offset flag besides the count, so the count has to be
  // extracted first.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const std::string name = full_name(spec);
  bind_positional(spec, args, nargs, out);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // Keyword values follow the positional ones in the same array: with nargs 2 and the names x
      // and y, x is args[2] and y is args[3].
      if (!bind_keyword(spec, name, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) {
        return false;
      }
    }
  }
  return finish_binding(spec, name, nargs, out);
}

bool bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs, BoundArgs& out) {
  const std::string name = full_name(spec);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // An empty tuple has no first item to point at; null will do, because no positional argument is
  // read then.
  bind_positional(spec, nargs > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, out);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends the key and the value, and the slot stores the value as lent, so kwargs
    // must stay alive while the bound arguments are in use.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A dict of keywords is checked as the interpreter checks one it unpacks for a call:
      // without the callable's name.
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      if (!bind_keyword(spec, name, key, value, out)) {
        return false;
      }
    }
  }
  return finish_binding(spec, name, nargs, out);
}

// Wraps a conversion: success passes through, and a pending TypeError is replaced by one that
// starts with "argument 'x': " for a parameter x. Other exceptions, such as the OverflowError of
// an index that is too large, stay as they are. If building the replacement fails, that failure is
// what the caller sees.
bool argument(const char* name, bool converted) {
  if (converted) {
    return true;
  }
  if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) {
    return false;
  }
  PyRef exc = fetch_exception();
  if (!exc) {
    return false;
  }
  PyRef text = PyRef::steal(PyObject_Str(exc.get()));
  if (!text) {
    return false;
  }
  // The replacement is a new object, so the cause has to be carried over by hand.
  // PyException_SetCause takes over the reference, hence the release() below.
  PyRef cause = PyRef::steal(PyException_GetCause(exc.get()));
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) {
    return false;
  }
  PyRef replaced = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replaced) {
    return false;
  }
  if (cause) {
    PyException_SetCause(replaced.get(), cause.release());
  }
  PyErr_SetObject(PyExc_TypeError, replaced.get());
  return false;
}

bool to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_type_mismatch(obj, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str, so the bytes are copied out, with their size so that embedded
  // NULs survive. A str with lone surrogates has no UTF-8 form and fails here.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_double(PyObject* obj, double& out) {
  if (PyFloat_Check(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  // Also accepts objects with __float__ or __index__, so the int 3 gives 3.0.
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is a valid value too, so it means failure only together with a pending error.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    return false;
  }
  out = value;
  return true;
}

// Takes the two bool objects and numpy's boolean scalars only; 1, 0 and None raise a TypeError
// instead of being judged by truth value.
bool to_bool(PyObject* obj, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  PyTypeObject* type = Py_TYPE(obj);
  if (obj != Py_None && is_numpy_bool_type(type)) {
    // The slot is called directly because PyObject_IsTrue would fall back on the length, or on
    // true, for a type without __bool__.
    inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
    if (truth == nullptr) {
      PyRef name = PyRef::steal(PyType_GetName(type));
      if (!name) {
        return false;
      }
      PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                   name.get());
      return false;
    }
    const int value = truth(obj);
    if (value < 0) {
      return false;
    }
    out = value != 0;
    return true;
  }
  raise_type_mismatch(obj, "bool");
  return false;
}

bool to_index(PyObject* obj, std::uint64_t& out) {
  // PyNumber_Index accepts objects with __index__ but not floats, so 3.0 is refused and not cut to
  // 3.
  PyRef index = PyLong_Check(obj) ? PyRef::borrow(obj) : PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error marker is also the valid index 2^64 - 1, so the pending error decides. Negative and
  // larger numbers fail here with an OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return false;
  }
  out = value;
  return true;
}

bool to_path(PyObject* obj, std::string& out) {
  PyRef fspath = PyRef::steal(PyOS_FSPath(obj));
  if (!fspath) {
    return false;
  }
  // PyOS_FSPath also lets bytes through, and those are refused here.
  if (!PyUnicode_Check(fspath.get())) {
    raise_type_mismatch(fspath.get(), "str");
    return false;
  }
  // The file system encoding, unlike strict UTF-8, turns surrogate escapes back into the raw bytes
  // of a POSIX file name.
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(fspath.get()));
  if (!encoded) {
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) {
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_double_list(PyObject* obj, std::vector<double>& out) {
  return to_list(obj, out, to_double);
}

bool to_text_list(PyObject* obj, std::vector<std::string>& out) {
  return to_list(obj, out, to_text);
}

bool to_index_list(PyObject* obj, std::vector<std::uint64_t>& out) {
  return to_list(obj, out, to_index);
}

bool to_indices_input(PyObject* obj, std::vector<std::uint64_t>& out) {
  // The flat reading is tried first, into a local, so a failure halfway does not disturb `out`. An
  // empty sequence counts as flat.
  std::vector<std::uint64_t> flat;
  if (to_index_list(obj, flat)) {
    out = std::move(flat);
    return true;
  }
  PyRef flat_reason = take_reason();
  // No reason means that an exception such as KeyboardInterrupt is still set; it is passed on and
  // the nested reading is not tried.
  if (!flat_reason) {
    return false;
  }
  std::vector<std::vector<std::uint64_t>> rows;
  // Reads the object again from its start: [[0, 1], [2]] fails as flat at its first item, then
  // gives two rows that join to 0, 1, 2. Rows may differ in length.
  if (to_list(obj, rows, to_index_list)) {
    out.clear();
    for (const auto& row : rows) {
      out.insert(out.end(), row.begin(), row.end());
    }
    return true;
  }
  PyRef nested_reason = take_reason();
  if (!nested_reason) {
    return false;
  }
  PyErr_Format(PyExc_TypeError,
               "failed to extract enum IndicesInput ('Flat | Nested')\n"
               "- variant Flat (Flat): %U\n"
               "- variant Nested (Nested): %U",
               flat_reason.get(), nested_reason.get());
  return false;
}

PyObject* list_of_doubles(std::span<const double> values) {
  PyRef list = PyRef::steal(new_list(values.size()));
  if (!list) {
    return nullptr;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    // Returning here frees the partly filled list through PyRef; a list may be destroyed with null
    // slots in it.
    if (item == nullptr) {
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to the item, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* list_of_texts(std::span<const std::string> values) {
  PyRef list = PyRef::steal(new_list(values.size()));
  if (!list) {
    return nullptr;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = new_text(values[i]);
    if (item == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* list_of_indices(std::span<const std::uint64_t> values) {
  PyRef list = PyRef::steal(new_list(values.size()));
  if (!list) {
    return nullptr;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The unsigned conversion keeps indices above 2^63 - 1 positive.
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace vorn::py
