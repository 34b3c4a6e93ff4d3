// The Python class RetargetingConfig and the module function load_from_file.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "args.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "internal_error.hpp"
#include "path_text.hpp"
#include "py_ref.hpp"
#include "retargeting_config.hpp"

namespace vorn::py {

namespace {

// Instance memory as Python sees it. The object header has to come first, so that a PyObject
// pointer and a pointer to this struct hold the same address. Python's allocator runs no C++
// constructors, so inner is built by placement new in new_config_object and destroyed by hand in
// config_dealloc.
struct PyRetargetingConfig {
  PyObject_HEAD
  vorn::RetargetingConfig inner;
};

// A plain cast with no check. Callers must already know the type: the object was just allocated,
// is being deallocated, or has passed check_self.
PyRetargetingConfig* as_config(PyObject* self) {
  return reinterpret_cast<PyRetargetingConfig*>(self);
}

// Reached only through retargeting_config_type, which hands it to create_once; nothing else in
// this namespace reads it directly.
std::atomic<PyObject*> g_config_type{nullptr};

// Every member checks its receiver, also when called through the class with a stranger.
bool check_self(PyObject* self) {
  return check_instance(self, retargeting_config_type(), "RetargetingConfig");
}

// Last step of both the constructor and load. It moves from config only once the allocation has
// succeeded; on failure it returns null and config is left as it was.
PyObject* new_config_object(vorn::RetargetingConfig&& config) {
  PyObject* obj = alloc_instance(retargeting_config_type());
  if (obj == nullptr) {
    return nullptr;
  }
  // The memory behind inner holds no C++ object yet, so a plain assignment would run on an
  // unconstructed record. Keep anything that can fail out of the gap between allocation and this
  // line: releasing obj there would make config_dealloc destroy a record that was never built.
  new (&as_config(obj)->inner) vorn::RetargetingConfig(std::move(config));
  return obj;
}

// "resources/assets/robots/hands" beside this module's file, else ".". Every Python error
// met on the way is cleared: the default must never make a constructor fail.
std::string default_urdf_dir() {
  const std::string fallback = ".";
  PyRef module = PyRef::steal(PyImport_ImportModule("vorn_py._native"));
  if (!module) {
    PyErr_Clear();
    return fallback;
  }
  PyRef file = PyRef::steal(PyObject_GetAttrString(module.get(), "__file__"));
  // A module may lack __file__ or hold something other than a string there. In the second case no
  // Python error is pending, and PyErr_Clear simply does nothing.
  if (!file || !PyUnicode_Check(file.get())) {
    PyErr_Clear();
    return fallback;
  }
  // The filesystem encoding turns escaped surrogates back into their original bytes, so an install
  // path that is not valid UTF-8 still works; a strict UTF-8 conversion would fail on it.
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(file.get()));
  if (!encoded) {
    PyErr_Clear();
    return fallback;
  }
  const std::string module_file(PyBytes_AS_STRING(encoded.get()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  const std::optional<std::string> module_dir = vorn::parent_path(module_file);
  if (!module_dir) return fallback;
  const std::filesystem::path candidate = vorn::join_path(*module_dir, "resources/assets/robots/hands");
  // With an error_code, a failed lookup such as a denied permission makes is_directory return
  // false and leads to the fallback. The overload without it would throw.
  std::error_code ec;
  if (!std::filesystem::is_directory(candidate, ec)) {
    return fallback;
  }
  return candidate.native();
}

// The shortest digits that read back as the same double, laid out in fixed notation: 1e21
// is a 1 and 21 zeros, 2^70 keeps its 17 significant digits and is padded with zeros.
std::string format_scaling(double value) {
  // NaN and the infinities have to leave early: to_chars writes them as words without an exponent,
  // and the search for 'e' below would then fail its check.
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  char buffer[64];
  // Without a precision argument to_chars writes the shortest text that round-trips. The longest
  // double takes 24 characters, as in -1.7976931348623157e+308, so the buffer cannot run out.
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  VORN_CHECK(result.ec == std::errc(), "Cannot format scaling factor");
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_pos = text.find('e');
  VORN_CHECK(e_pos != std::string_view::npos, "Scientific text without exponent: ", text);
  std::string_view mantissa = text.substr(0, e_pos);
  std::string out;
  // The sign goes straight to the output so that digits holds digits only. Negative zero keeps its
  // sign this way: "-0e+00" becomes "-0".
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  // Dropping the point leaves the significant digits, with the point understood to follow the
  // first one. 0.125 arrives as "1.25e-01" and gives digits "125" with exponent -1.
  for (const char c : mantissa) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e_pos + 1);
  // from_chars accepts a leading minus but no plus, so "+21" has to lose its sign before parsing.
  if (!exponent_text.empty() && exponent_text.front() == '+') {
    exponent_text.remove_prefix(1);
  }
  const auto parsed = std::from_chars(exponent_text.data(),
                                      exponent_text.data() + exponent_text.size(), exponent);
  VORN_CHECK(parsed.ec == std::errc(), "Bad exponent in ", text);
  const auto n = static_cast<int>(digits.size());
  if (exponent < 0) {
    // Below one: 0.00125 is digits "125" with exponent -3, so two zeros follow "0." and the result
    // is "0.00125".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent >= n - 1) {
    // Whole numbers: 1200 is digits "12" with exponent 3 and n = 2, so 3 - 1 = 2 zeros are
    // appended. No ".0" is added, and 1.0 comes out as "1".
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else {
    // The point falls inside the digits: 12.5 is "125" with exponent 1, so two digits go before it
    // and "5" after. Here exponent + 1 is less than n, so at least one digit follows the point.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

// ---- argument descriptions

constexpr const char* kNewPositional[] = {"type", "urdf_path"};
// The order is a contract with NewArg, where these entries take the slots after the two positional
// ones. A new parameter needs an entry here, an enumerator at the same place, a conversion in
// config_new and a mention in kConfigDoc.
constexpr KeywordOnlyParam kNewKeywordOnly[] = {
    {"add_dummy_free_joint", false}, {"target_link_human_indices", false},
    {"wrist_link_name", false},      {"target_link_names", false},
    {"target_joint_names", false},   {"target_origin_link_names", false},
    {"target_task_link_names", false}, {"finger_tip_link_names", false},
    {"scaling_factor", false},       {"normal_delta", false},
    {"huber_delta", false},          {"project_dist", false},
    {"escape_dist", false},          {"has_joint_limits", false},
    {"ignore_mimic_joint", false},   {"low_pass_alpha", false},
    {"urdf_dir", false},
};
constexpr ParamSpec kNewSpec{"__new__", "RetargetingConfig", kNewPositional, 2, kNewKeywordOnly};

constexpr const char* kPathParam[] = {"path"};
// from_file and load_from_file run the same function, load. Their specs differ only in the method
// name and in the class name, which is null for the module function.
constexpr ParamSpec kFromFileSpec{"from_file", "RetargetingConfig", kPathParam, 1, {}};
constexpr ParamSpec kLoadFromFileSpec{"load_from_file", nullptr, kPathParam, 1, {}};
constexpr ParamSpec kBuildSpec{"build", "RetargetingConfig", {}, 0, {}};

// Argument slots of the constructor, in parameter order.
enum NewArg : std::size_t {
  // Values count up from 0, so kUrdfDir is 18, the last of 2 positional and 17 keyword-only
  // parameters. An enumerator out of step with kNewKeywordOnly would make config_new read a
  // neighbour's argument.
  kType, kUrdfPath, kAddDummyFreeJoint, kTargetLinkHumanIndices, kWristLinkName,
  kTargetLinkNames, kTargetJointNames, kTargetOriginLinkNames, kTargetTaskLinkNames,
  kFingerTipLinkNames, kScalingFactor, kNormalDelta, kHuberDelta, kProjectDist, kEscapeDist,
  kHasJointLimits, kIgnoreMimicJoint, kLowPassAlpha, kUrdfDir,
};

// Converts an argument that may be absent (not given); the field keeps its default then.
template <class T, class Convert>
bool convert_given(const BoundArgs& args, std::size_t slot, const char* name, T& out,
                   Convert&& convert) {
  PyObject* obj = args[slot];
  // Null stands for an argument that was not passed. An explicit None is a real object and goes on
  // to convert, unlike in convert_optional.
  if (obj == nullptr) {
    return true;
  }
  return argument(name, convert(obj, out));
}

// The same for a parameter where None also means absent.
template <class T, class Convert>
bool convert_optional(const BoundArgs& args, std::size_t slot, const char* name,
                      std::optional<T>& out, Convert&& convert) {
  PyObject* obj = args[slot];
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  // Conversion fills a local first, so a failure leaves out as it was.
  T value{};
  if (!argument(name, convert(obj, value))) {
    return false;
  }
  out = std::move(value);
  return true;
}

// Turns the bound arguments into a validated record and wraps it. Conversions run in parameter
// order and stop at the first failure, so of several badly typed arguments the earliest is
// reported. The text of type is parsed only after all conversions, so a wrongly typed
// low_pass_alpha is reported before an unknown method name.
PyObject* config_new(PyObject* /*type*/, const BoundArgs& bound) {
  std::string type_text;
  // Starts with the record's own defaults; convert_given leaves a field alone when its argument is
  // missing.
  vorn::RetargetingConfig config;
  std::optional<std::string> urdf_dir;
  if (!convert_given(bound, kType, "type", type_text, to_text) ||
      !convert_given(bound, kUrdfPath, "urdf_path", config.urdf_path, to_text) ||
      !convert_given(bound, kAddDummyFreeJoint, "add_dummy_free_joint",
                     config.add_dummy_free_joint, to_bool) ||
      !convert_optional(bound, kTargetLinkHumanIndices, "target_link_human_indices",
                        config.target_link_human_indices, to_indices_input) ||
      !convert_optional(bound, kWristLinkName, "wrist_link_name", config.wrist_link_name,
                        to_text) ||
      !convert_optional(bound, kTargetLinkNames, "target_link_names", config.target_link_names,
                        to_text_list) ||
      !convert_optional(bound, kTargetJointNames, "target_joint_names",
                        config.target_joint_names, to_text_list) ||
      !convert_optional(bound, kTargetOriginLinkNames, "target_origin_link_names",
                        config.target_origin_link_names, to_text_list) ||
      !convert_optional(bound, kTargetTaskLinkNames, "target_task_link_names",
                        config.target_task_link_names, to_text_list) ||
      !convert_optional(bound, kFingerTipLinkNames, "finger_tip_link_names",
                        config.finger_tip_link_names, to_text_list) ||
      !convert_given(bound, kScalingFactor, "scaling_factor", config.scaling_factor, to_double) ||
      !convert_given(bound, kNormalDelta, "normal_delta", config.normal_delta, to_double) ||
      !convert_given(bound, kHuberDelta, "huber_delta", config.huber_delta, to_double) ||
      !convert_given(bound, kProjectDist, "project_dist", config.project_dist, to_double) ||
      !convert_given(bound, kEscapeDist, "escape_dist", config.escape_dist, to_double) ||
      !convert_given(bound, kHasJointLimits, "has_joint_limits", config.has_joint_limits,
                     to_bool) ||
      !convert_given(bound, kIgnoreMimicJoint, "ignore_mimic_joint",
                     config.ignore_mimic_joint, to_bool) ||
      !convert_given(bound, kLowPassAlpha, "low_pass_alpha", config.low_pass_alpha, to_double) ||
      !convert_optional(bound, kUrdfDir, "urdf_dir", urdf_dir, to_path)) {
    return nullptr;
  }
  // The match ignores case, so "DexPilot" and "dexpilot" are the same method, but surrounding
  // blanks are not trimmed. The error quotes the lower-cased text.
  auto type = vorn::RetargetingType::from_str(type_text);
  if (!type) {
    raise_message(PyExc_ValueError, type.error());
    return nullptr;
  }
  config.type = *type;
  // The default is looked up only when urdf_dir is missing or None, since it costs an import and a
  // directory test. Type and directory are both set before validate, which therefore sees the
  // finished record.
  config.urdf_dir = urdf_dir ? std::move(*urdf_dir) : default_urdf_dir();
  auto valid = config.validate();
  if (!valid) {
    raise_message(PyExc_ValueError, valid.error());
    return nullptr;
  }
  return new_config_object(std::move(config));
}

// The order matters. The type is read while self is still valid, the C++ record is destroyed
// before its memory is freed, and the type's reference goes last, because every instance of a heap
// type holds one and tp_free is still read from the type.
void config_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_config(self)->inner.~RetargetingConfig();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* config_repr(PyObject* self) {
  // check_self runs before the lambda body, so the cast inside it is applied only to a real
  // instance.
  return checked_member<check_self>(self, [&]() -> PyObject* {
    const vorn::RetargetingConfig& config = as_config(self)->inner;
    // urdf_path is written as stored, quotes included: this is a display text, not Python.
    std::string text = "RetargetingConfig(type='";
    text += vorn::RetargetingType::canonical_name(config.type);
    text += "', urdf_path='";
    text += config.urdf_path;
    text += "', scaling_factor=";
    // A factor of 1.0 shows as scaling_factor=1, where Python's own float text would be 1.0.
    text += format_scaling(config.scaling_factor);
    text += ')';
    return new_text(text);
  });
}

// from_file and load_from_file.
PyObject* load(PyObject* /*self*/, const BoundArgs& args) {
  std::string path;
  if (!argument("path", to_text(args[0], path))) {
    return nullptr;
  }
  // Whatever error the core returns becomes a ValueError with its message; file problems get no
  // exception class of their own.
  auto config = vorn::RetargetingConfig::load_from_file(path);
  if (!config) {
    raise_message(PyExc_ValueError, config.error());
    return nullptr;
  }
  return new_config_object(std::move(*config));
}

// Every call makes a separate retargeter, so building twice from one config gives two
// SeqRetargeting objects, each with its own lock and state. A failed build raises RuntimeError,
// while the constructor and load raise ValueError.
PyObject* config_build(PyObject* self, const BoundArgs& /*args*/) {
  // build consumes its record; ours stays as it is.
  vorn::RetargetingConfig copy = as_config(self)->inner;
  auto retargeter = vorn::RetargetingConfig::build(std::move(copy));
  if (!retargeter) {
    raise_message(PyExc_RuntimeError, retargeter.error());
    return nullptr;
  }
  return new_seq_retargeting(std::move(*retargeter));
}

// ---- properties

PyObject* py_bool(bool value) {
  return PyBool_FromLong(value ? 1 : 0);
}

PyObject* py_optional_text(const std::optional<std::string>& value) {
  if (!value) {
    Py_RETURN_NONE;
  }
  return new_text(*value);
}

// Absent and empty stay distinct for the caller: no value reads as None, an empty vector as an
// empty list.
PyObject* py_optional_texts(const std::optional<std::vector<std::string>>& value) {
  if (!value) {
    Py_RETURN_NONE;
  }
  return list_of_texts(*value);
}

using ConfigRead = PyObject* (*)(const vorn::RetargetingConfig&);

// Read is a template argument, so each property gets a C function of its own and needs no closure
// pointer. The captureless lambdas in the table below convert to ConfigRead at compile time. A
// getter builds its Python value from the record, so changing a returned list does not change the
// config.
template <ConfigRead Read>
PyObject* config_getter(PyObject* self, void* /*closure*/) {
  return checked_member<check_self>(self, [&] { return Read(as_config(self)->inner); });
}

using C = vorn::RetargetingConfig;

// Every setter is null, so assigning to a property raises AttributeError and the record stays as
// validated. The method is read as type_, though the constructor's parameter is called type. The
// all-null entry ends the table.
PyGetSetDef config_getset[] = {
    {"type_", config_getter<[](const C& c) { return new_text(vorn::RetargetingType::canonical_name(c.type)); }>, nullptr, nullptr, nullptr},
    {"urdf_path", config_getter<[](const C& c) { return new_text(c.urdf_path); }>, nullptr, nullptr, nullptr},
    {"add_dummy_free_joint", config_getter<[](const C& c) { return py_bool(c.add_dummy_free_joint); }>, nullptr, nullptr, nullptr},
    {"target_link_human_indices", config_getter<[](const C& c) -> PyObject* {
       if (!c.target_link_human_indices) {
         Py_RETURN_NONE;
       }
       return list_of_indices(*c.target_link_human_indices);
     }>, nullptr, nullptr, nullptr},
    {"wrist_link_name", config_getter<[](const C& c) { return py_optional_text(c.wrist_link_name); }>, nullptr, nullptr, nullptr},
    {"target_link_names", config_getter<[](const C& c) { return py_optional_texts(c.target_link_names); }>, nullptr, nullptr, nullptr},
    {"target_joint_names", config_getter<[](const C& c) { return py_optional_texts(c.target_joint_names); }>, nullptr, nullptr, nullptr},
    {"target_origin_link_names", config_getter<[](const C& c) { return py_optional_texts(c.target_origin_link_names); }>, nullptr, nullptr, nullptr},
    {"target_task_link_names", config_getter<[](const C& c) { return py_optional_texts(c.target_task_link_names); }>, nullptr, nullptr, nullptr},
    {"finger_tip_link_names", config_getter<[](const C& c) { return py_optional_texts(c.finger_tip_link_names); }>, nullptr, nullptr, nullptr},
    {"scaling_factor", config_getter<[](const C& c) { return PyFloat_FromDouble(c.scaling_factor); }>, nullptr, nullptr, nullptr},
    {"normal_delta", config_getter<[](const C& c) { return PyFloat_FromDouble(c.normal_delta); }>, nullptr, nullptr, nullptr},
    {"huber_delta", config_getter<[](const C& c) { return PyFloat_FromDouble(c.huber_delta); }>, nullptr, nullptr, nullptr},
    {"project_dist", config_getter<[](const C& c) { return PyFloat_FromDouble(c.project_dist); }>, nullptr, nullptr, nullptr},
    {"escape_dist", config_getter<[](const C& c) { return PyFloat_FromDouble(c.escape_dist); }>, nullptr, nullptr, nullptr},
    {"has_joint_limits", config_getter<[](const C& c) { return py_bool(c.has_joint_limits); }>, nullptr, nullptr, nullptr},
    {"ignore_mimic_joint", config_getter<[](const C& c) { return py_bool(c.ignore_mimic_joint); }>, nullptr, nullptr, nullptr},
    {"low_pass_alpha", config_getter<[](const C& c) { return PyFloat_FromDouble(c.low_pass_alpha); }>, nullptr, nullptr, nullptr},
    {"urdf_dir", config_getter<[](const C& c) { return new_text(c.urdf_dir); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_STATIC lets from_file be called on the class with no instance, hence any_receiver; build
// needs a real one. The "--" line in each doc string lets Python derive a signature for inspect.
PyMethodDef config_methods[] = {
    {"from_file", as_method(fast_method<kFromFileSpec, any_receiver, load>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_file(path)\n--\n\n"},
    {"build", as_method(fast_method<kBuildSpec, check_self, config_build>),
     METH_FASTCALL | METH_KEYWORDS, "build($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The defaults shown here are text only. The ones in force come from vorn::RetargetingConfig, so a
// change there has to be repeated here.
constexpr const char kConfigDoc[] =
    "RetargetingConfig(type, urdf_path, *, add_dummy_free_joint=False, "
    "target_link_human_indices=None, wrist_link_name=None, target_link_names=None, "
    "target_joint_names=None, target_origin_link_names=None, target_task_link_names=None, "
    "finger_tip_link_names=None, scaling_factor=1.0, normal_delta=4e-3, huber_delta=2e-2, "
    "project_dist=0.03, escape_dist=0.05, has_joint_limits=True, ignore_mimic_joint=False, "
    "low_pass_alpha=0.1, urdf_dir=None)\n--\n\n";

// All the work is done in tp_new and no tp_init is given. The inherited __init__ accepts the extra
// arguments because tp_new is overridden, and calling it again changes nothing.
PyType_Slot config_slots[] = {
    {Py_tp_doc, const_cast<char*>(kConfigDoc)},
    {Py_tp_new, reinterpret_cast<void*>(new_method<kNewSpec, config_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_methods, config_methods},
    {Py_tp_getset, config_getset},
    {0, nullptr},
};

// The base-type flag is absent, so Python code cannot subclass this type; that is why config_new
// can ignore the type it is passed. No garbage-collector support is needed, as the record holds no
// Python objects. The prefix before the dot becomes the class's __module__.
PyType_Spec config_spec = {
    "builtins.RetargetingConfig",
    static_cast<int>(sizeof(PyRetargetingConfig)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    config_slots,
};

}  // namespace

// Creates the type on first use. Allocation and receiver checks both go through here, so they
// compare against the same type object.
PyObject* retargeting_config_type() {
  return create_once(g_config_type, [] { return PyType_FromSpec(&config_spec); });
}

// Defined outside the unnamed namespace so that other source files can refer to it. The receiver
// is not checked, as a module function has no instance to verify.
PyMethodDef load_from_file_def = {
    "load_from_file", as_method(fast_method<kLoadFromFileSpec, any_receiver, load>),
    METH_FASTCALL | METH_KEYWORDS, "load_from_file(path)\n--\n\n"};

}  // namespace vorn::py
