// Tests for the binding's argument binder in an embedded interpreter: the parameter shapes
// that no Python callable of the module has (required keyword-only parameters, keyword-only
// ones beside a surplus of positional arguments).
#include "args.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "py_ref.hpp"

namespace vorn::py {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { ASSERT_EQ(Py_FinalizeEx(), 0); }
};

const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

constexpr const char* kOnePositional[] = {"a"};
constexpr KeywordOnlyParam kMixedKeywordOnly[] = {
    {"k1", true}, {"k2", false}, {"k3", true}, {"k4", true}};
// f(a, *, k1, k2=None, k3, k4)
constexpr ParamSpec kMixed{"f", nullptr, kOnePositional, 1, kMixedKeywordOnly};

constexpr KeywordOnlyParam kOptionalKeywordOnly[] = {{"k", false}};
// C.g(*, k=None)
constexpr ParamSpec kNoPositional{"g", "C", {}, 0, kOptionalKeywordOnly};

constexpr const char* kTwoPositional[] = {"a", "b"};
// h(a, b=None, *, k=None)
constexpr ParamSpec kOneOptional{"h", nullptr, kTwoPositional, 1, kOptionalKeywordOnly};

// The text of the pending exception, which must be a TypeError; the error is cleared.
std::string take_type_error() {
  if (PyErr_Occurred() == nullptr) {
    return "<no error>";
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return "<not a TypeError>";
  }
  PyRef exc = fetch_exception();
  PyRef text = PyRef::steal(PyObject_Str(exc.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  return utf8 != nullptr ? utf8 : "<unprintable>";
}

// One call: `nargs` positional arguments, then one value per keyword name; the names are
// separated by spaces.
struct Call {
  const ParamSpec* spec;
  Py_ssize_t nargs;
  const char* keywords;
};

// Distinct int objects as argument values, positional ones first, and the keyword names.
struct CallArgs {
  explicit CallArgs(const Call& call) {
    std::istringstream names(call.keywords);
    for (std::string name; names >> name;) {
      keywords.push_back(name);
    }
    const Py_ssize_t total = call.nargs + static_cast<Py_ssize_t>(keywords.size());
    for (Py_ssize_t i = 0; i < total; ++i) {
      owned.push_back(PyRef::steal(PyLong_FromSsize_t(100 + i)));
      values.push_back(owned.back().get());
    }
    if (!keywords.empty()) {
      kwnames = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
      for (std::size_t i = 0; i < keywords.size(); ++i) {
        PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i),
                         PyUnicode_FromString(keywords[i].c_str()));
      }
    }
  }

  std::vector<std::string> keywords;
  std::vector<PyRef> owned;
  std::vector<PyObject*> values;
  PyRef kwnames;
};

std::string fastcall_error(const Call& call) {
  CallArgs args(call);
  BoundArgs bound;
  if (bind_fastcall(*call.spec, args.values.data(), call.nargs, args.kwnames.get(), bound)) {
    return "<bound>";
  }
  return take_type_error();
}

// The same call with a tuple and a dict, as tp_new receives it.
std::string tuple_dict_error(const Call& call) {
  CallArgs args(call);
  PyRef tuple = PyRef::steal(PyTuple_New(call.nargs));
  for (Py_ssize_t i = 0; i < call.nargs; ++i) {
    PyObject* value = args.values.at(static_cast<std::size_t>(i));
    PyTuple_SET_ITEM(tuple.get(), i, PyRef::borrow(value).release());
  }
  PyRef dict = PyRef::steal(PyDict_New());
  for (std::size_t i = 0; i < args.keywords.size(); ++i) {
    PyDict_SetItemString(dict.get(), args.keywords[i].c_str(),
                         args.values.at(static_cast<std::size_t>(call.nargs) + i));
  }
  BoundArgs bound;
  if (bind_tuple_dict(*call.spec, tuple.get(), dict.get(), bound)) {
    return "<bound>";
  }
  return take_type_error();
}

struct ErrorCase {
  Call call;
  const char* message;
};

// Every case is a TypeError with this text, from either entry.
const ErrorCase kErrorCases[] = {
    {{&kMixed, 1, ""}, "f() missing 3 required keyword arguments: 'k1', 'k3', and 'k4'"},
    {{&kMixed, 1, "k4"}, "f() missing 2 required keyword arguments: 'k1' and 'k3'"},
    {{&kMixed, 1, "k1 k3"}, "f() missing 1 required keyword argument: 'k4'"},
    // Missing positional parameters are reported first, alone.
    {{&kMixed, 0, ""}, "f() missing 1 required positional argument: 'a'"},
    {{&kMixed, 0, "k1 k3 k4"}, "f() missing 1 required positional argument: 'a'"},
    // A surplus of positional arguments: "arguments" for one parameter, keywords not
    // counted, and reported before missing keyword-only parameters.
    {{&kMixed, 2, "k1"}, "f() takes 1 positional arguments but 2 were given"},
    {{&kMixed, 3, "k1 k2 k3 k4"}, "f() takes 1 positional arguments but 3 were given"},
    {{&kNoPositional, 1, "k"}, "C.g() takes 0 positional arguments but 1 was given"},
    {{&kOneOptional, 3, "k"}, "h() takes from 1 to 2 positional arguments but 3 were given"},
    // Keyword errors come before the count checks.
    {{&kMixed, 2, "zz"}, "f() got an unexpected keyword argument 'zz'"},
    {{&kMixed, 1, "a"}, "f() got multiple values for argument 'a'"},
};

TEST(ArgsBindingTest, FastcallErrorTexts) {
  for (const ErrorCase& c : kErrorCases) {
    EXPECT_EQ(fastcall_error(c.call), c.message);
  }
}

TEST(ArgsBindingTest, TupleDictErrorTextsAreTheSame) {
  for (const ErrorCase& c : kErrorCases) {
    EXPECT_EQ(tuple_dict_error(c.call), c.message);
  }
}

TEST(ArgsBindingTest, BindsPositionalThenKeywordOnlySlots) {
  const Call call{&kMixed, 1, "k4 k1 k3"};
  CallArgs args(call);
  BoundArgs bound;
  ASSERT_TRUE(bind_fastcall(kMixed, args.values.data(), call.nargs, args.kwnames.get(), bound))
      << take_type_error();
  EXPECT_EQ(bound[0], args.values.at(0));  // a
  EXPECT_EQ(bound[1], args.values.at(2));  // k1
  EXPECT_EQ(bound[2], nullptr);         // k2, not given
  EXPECT_EQ(bound[3], args.values.at(3));  // k3
  EXPECT_EQ(bound[4], args.values.at(1));  // k4
}

}  // namespace
}  // namespace vorn::py
