// The Python class SeqRetargeting: one core retargeter behind one lock.
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "internal_error.hpp"
#include "py_ref.hpp"

namespace vorn::py {

namespace {

// Raised as a RuntimeError by each call that finds the poisoned flag set.
constexpr const char* kPoisoned = "SeqRetargeting lock poisoned";

// The lock, its poisoned flag and the retargeter it guards.
struct LockedRetargeter {
  // A mutex can be neither copied nor moved, so the retargeter is moved in and this struct is
  // built in its final place inside the Python object.
  explicit LockedRetargeter(vorn::SeqRetargeting retargeter) : inner(std::move(retargeter)) {}

  std::mutex mutex;
  // Read and written only with mutex held. It goes from false to true and is never cleared.
  bool poisoned = false;
  vorn::SeqRetargeting inner;
};

// The header comes first so that the casts in as_seq hold. state is built by new_seq_retargeting
// and destroyed by seq_dealloc, since Python's allocator handles raw memory only.
struct PySeqRetargeting {
  PyObject_HEAD
  LockedRetargeter state;
};

PySeqRetargeting* as_seq(PyObject* self) {
  return reinterpret_cast<PySeqRetargeting*>(self);
}

std::atomic<PyObject*> g_seq_type{nullptr};

bool check_self(PyObject* self) {
  return check_instance(self, seq_retargeting_type(), "SeqRetargeting");
}

// Runs `call` on the retargeter under its lock. No Python object is made or released while
// the lock is held (a finalizer could call back into this object and deadlock). Returns
// false with the Python error set when the lock is poisoned, or when the call ended in a
// C++ exception, which poisons the lock for good.
template <class Call>
bool locked(PyObject* self, Call&& call) {
  LockedRetargeter& state = as_seq(self)->state;
  bool was_poisoned = false;
  bool failed = false;
  // Carries the exception's text out of the catch block, because raising the Python error has to
  // wait until the lock is gone.
  std::string message;
  {
    // The inner braces end the lock's life before either error below is set, since setting a
    // Python error creates objects.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.poisoned) {
      was_poisoned = true;
    } else {
      try {
        call(state.inner);
      } catch (...) {
        // The exception may have left the retargeter half updated, so later calls are refused,
        // reset included. The caller needs a newly built object. A failed VORN_CHECK inside the
        // call counts as such an exception too.
        state.poisoned = true;
        failed = true;
        message = current_exception_text();
      }
    }
  }
  if (was_poisoned) {
    PyErr_SetString(PyExc_RuntimeError, kPoisoned);
    return false;
  }
  if (failed) {
    raise_internal_error(message);
    return false;
  }
  return true;
}

// An argument that may be omitted or None.
bool convert_optional_doubles(PyObject* obj, const char* name,
                              std::optional<std::vector<double>>& out) {
  // A missing argument and None both clear out. An empty list is neither: it gives a present but
  // empty vector, a difference seq_get_qpos passes on to the core.
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  std::vector<double> values;
  if (!argument(name, to_double_list(obj, values))) {
    return false;
  }
  out = std::move(values);
  return true;
}

constexpr const char* kRetargetParams[] = {"ref_value", "fixed_qpos"};
// The 1 counts the required leading parameters, so fixed_qpos may be left out. Its slot is then
// null, which convert_optional_doubles accepts.
constexpr ParamSpec kRetargetSpec{"retarget", "SeqRetargeting", kRetargetParams, 1, {}};
constexpr ParamSpec kResetSpec{"reset", "SeqRetargeting", {}, 0, {}};
constexpr const char* kSetQposParams[] = {"robot_qpos"};
constexpr ParamSpec kSetQposSpec{"set_qpos", "SeqRetargeting", kSetQposParams, 1, {}};
constexpr const char* kGetQposParams[] = {"fixed_qpos"};
constexpr ParamSpec kGetQposSpec{"get_qpos", "SeqRetargeting", kGetQposParams, 0, {}};
constexpr const char* kLinkPositionsParams[] = {"robot_qpos", "link_names"};
constexpr ParamSpec kLinkPositionsSpec{"link_positions", "SeqRetargeting", kLinkPositionsParams,
                                       2, {}};

PyObject* seq_retarget(PyObject* self, const BoundArgs& bound) {
  std::vector<double> ref_value;
  std::optional<std::vector<double>> fixed_qpos;
  // All conversions finish before the lock is taken, because reading the arguments touches Python
  // objects.
  if (!argument("ref_value", to_double_list(bound[0], ref_value)) ||
      !convert_optional_doubles(bound[1], "fixed_qpos", fixed_qpos)) {
    return nullptr;
  }
  const std::vector<double> no_fixed;
  std::vector<double> qpos;
  if (!locked(self, [&](vorn::SeqRetargeting& r) {
        // The core gets a plain vector here, so leaving out fixed_qpos and passing an empty list
        // amount to the same thing.
        qpos = r.retarget(ref_value, fixed_qpos ? *fixed_qpos : no_fixed);
      })) {
    return nullptr;
  }
  return list_of_doubles(qpos);
}

PyObject* seq_reset(PyObject* self, const BoundArgs& /*bound*/) {
  if (!locked(self, [](vorn::SeqRetargeting& r) { r.reset(); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* seq_set_qpos(PyObject* self, const BoundArgs& bound) {
  std::vector<double> robot_qpos;
  if (!argument("robot_qpos", to_double_list(bound[0], robot_qpos))) {
    return nullptr;
  }
  if (!locked(self, [&](vorn::SeqRetargeting& r) { r.set_qpos(robot_qpos); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* seq_get_qpos(PyObject* self, const BoundArgs& bound) {
  std::optional<std::vector<double>> fixed_qpos;
  if (!convert_optional_doubles(bound[0], "fixed_qpos", fixed_qpos)) {
    return nullptr;
  }
  std::vector<double> qpos;
  if (!locked(self, [&](vorn::SeqRetargeting& r) {
        // Unlike in retarget, absent and empty stay apart: no argument gives an empty optional, an
        // empty list gives a span of length zero. The span borrows from fixed_qpos, which outlives
        // the call.
        std::optional<std::span<const double>> fixed;
        if (fixed_qpos) {
          fixed = std::span<const double>(*fixed_qpos);
        }
        qpos = r.get_qpos(fixed);
      })) {
    return nullptr;
  }
  return list_of_doubles(qpos);
}

PyObject* seq_link_positions(PyObject* self, const BoundArgs& bound) {
  std::vector<double> robot_qpos;
  std::vector<std::string> link_names;
  if (!argument("robot_qpos", to_double_list(bound[0], robot_qpos)) ||
      !argument("link_names", to_text_list(bound[1], link_names))) {
    return nullptr;
  }
  // Filled inside the locked call. It stays empty only when locked returns false, and that path
  // returns before the value is read.
  std::optional<vorn::Result<std::vector<vorn::Point3>>> positions;
  if (!locked(self, [&](vorn::SeqRetargeting& r) {
        VORN_CHECK(r.optimizer != nullptr, "SeqRetargeting has no optimizer");
        positions = r.optimizer->link_positions(robot_qpos, link_names);
      })) {
    return nullptr;
  }
  // An error returned by the core becomes a ValueError and leaves the object usable; only an
  // exception poisons it.
  if (!positions->has_value()) {
    raise_message(PyExc_ValueError, positions->error());
    return nullptr;
  }
  const std::vector<vorn::Point3>& points = positions->value();
  // The PyRef owns the list while it is filled, so the early return on a failed tuple frees it.
  // Slots not yet set are null, which list deallocation tolerates.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(points.size())));
  if (!list) {
    return nullptr;
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    PyObject* point = Py_BuildValue("(ddd)", points[i][0], points[i][1], points[i][2]);
    if (point == nullptr) {
      return nullptr;
    }
    // Takes over the reference to point, so it must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), point);
  }
  return list.release();
}

// A property: `read` runs under the lock and copies what it needs; the Python value is
// made after the lock is released.
template <class Value, class Read, class Convert>
PyObject* locked_property(PyObject* self, Read&& read, Convert&& convert) {
  return checked_member<check_self>(self, [&]() -> PyObject* {
    // Value has to be default-constructible, and read has to return by value: a reference into the
    // optimizer would be used after the lock is released. The lambdas passed in deduce a plain
    // value type, so they copy even from an accessor that returns a reference.
    Value value{};
    if (!locked(self, [&](vorn::SeqRetargeting& r) {
          VORN_CHECK(r.optimizer != nullptr, "SeqRetargeting has no optimizer");
          value = read(*r.optimizer);
        })) {
      return nullptr;
    }
    return convert(value);
  });
}

PyObject* seq_joint_names(PyObject* self, void* /*closure*/) {
  return locked_property<std::vector<std::string>>(
      self, [](const vorn::Optimizer& o) { return o.dof_joint_names(); },
      [](const std::vector<std::string>& v) { return list_of_texts(v); });
}

PyObject* seq_link_names(PyObject* self, void* /*closure*/) {
  return locked_property<std::vector<std::string>>(
      self, [](const vorn::Optimizer& o) { return o.link_names(); },
      [](const std::vector<std::string>& v) { return list_of_texts(v); });
}

// The count is taken from the index list under the lock, so just a number leaves it, not a copy of
// the list. seq_target_dof does the same.
PyObject* seq_fixed_dof(PyObject* self, void* /*closure*/) {
  return locked_property<std::size_t>(
      self, [](const vorn::Optimizer& o) { return o.idx_pin2fixed().size(); },
      [](std::size_t n) { return PyLong_FromSize_t(n); });
}

PyObject* seq_target_dof(PyObject* self, void* /*closure*/) {
  return locked_property<std::size_t>(
      self, [](const vorn::Optimizer& o) { return o.idx_pin2target().size(); },
      [](std::size_t n) { return PyLong_FromSize_t(n); });
}

// No lock is taken, because with the last reference gone no method can still be running on the
// object. The destructor runs before the memory is freed, and the instance's reference to its heap
// type is dropped last.
void seq_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_seq(self)->state.~LockedRetargeter();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef seq_methods[] = {
    {"retarget", as_method(fast_method<kRetargetSpec, check_self, seq_retarget>),
     METH_FASTCALL | METH_KEYWORDS, "retarget($self, ref_value, fixed_qpos=None)\n--\n\n"},
    {"reset", as_method(fast_method<kResetSpec, check_self, seq_reset>),
     METH_FASTCALL | METH_KEYWORDS, "reset($self)\n--\n\n"},
    {"set_qpos", as_method(fast_method<kSetQposSpec, check_self, seq_set_qpos>),
     METH_FASTCALL | METH_KEYWORDS, "set_qpos($self, robot_qpos)\n--\n\n"},
    {"get_qpos", as_method(fast_method<kGetQposSpec, check_self, seq_get_qpos>),
     METH_FASTCALL | METH_KEYWORDS, "get_qpos($self, fixed_qpos=None)\n--\n\n"},
    {"link_positions", as_method(fast_method<kLinkPositionsSpec, check_self, seq_link_positions>),
     METH_FASTCALL | METH_KEYWORDS, "link_positions($self, robot_qpos, link_names)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// All four are read-only, and each read takes the lock, so they raise too once the object is
// poisoned.
PyGetSetDef seq_getset[] = {
    {"joint_names", seq_joint_names, nullptr, nullptr, nullptr},
    {"link_names", seq_link_names, nullptr, nullptr, nullptr},
    {"fixed_dof", seq_fixed_dof, nullptr, nullptr, nullptr},
    {"target_dof", seq_target_dof, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot seq_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(seq_dealloc)},
    {Py_tp_methods, seq_methods},
    {Py_tp_getset, seq_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so SeqRetargeting() raises TypeError. Objects come from
// new_seq_retargeting, and no method meets a state that was never built.
PyType_Spec seq_spec = {
    "builtins.SeqRetargeting",
    static_cast<int>(sizeof(PySeqRetargeting)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    seq_slots,
};

}  // namespace

PyObject* seq_retargeting_type() {
  return create_once(g_seq_type, [] { return PyType_FromSpec(&seq_spec); });
}

// Takes the retargeter over only when the allocation succeeds. Nothing that can fail may come
// between allocation and placement new, or seq_dealloc would destroy an unbuilt state.
PyObject* new_seq_retargeting(vorn::SeqRetargeting&& retargeter) {
  PyObject* obj = alloc_instance(seq_retargeting_type());
  if (obj == nullptr) {
    return nullptr;
  }
  new (&as_seq(obj)->state) LockedRetargeter(std::move(retargeter));
  return obj;
}

}  // namespace vorn::py
