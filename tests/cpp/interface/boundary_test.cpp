// The Python boundary, checked with an embedded interpreter: how body results,
// errors and escaped exceptions reach Python.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/throw_exception.hpp>

#include "interface/entry.hpp"
#include "interface/module.hpp"
#include "support/once.hpp"
#include "support/result.hpp"

namespace vesk::py {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
};

[[maybe_unused]] ::testing::Environment* const kInterpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

// The pending Python exception's type, cleared; nullptr when none is set.
PyObject* take_exception(std::string* message) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
    *message = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
  }
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  Py_DECREF(type);  // the class itself stays alive: it is referenced elsewhere
  return type;
}

TEST(Boundary, AnErrorValueBecomesRuntimeErrorWithItsDisplayText) {
  PyObject* r = run_body([] { return to_entry(std::expected<std::string, TextError>(
                                  std::unexpected(TextError{"cache error: disk full"}))); });
  EXPECT_EQ(r, nullptr);
  std::string message;
  EXPECT_EQ(take_exception(&message), PyExc_RuntimeError);
  EXPECT_EQ(message, "cache error: disk full");
}

TEST(Boundary, AThrownExceptionBecomesTheBaseExceptionFault) {
  PyObject* r = run_body([]() -> EntryResult { throw std::logic_error("invariant broken"); });
  EXPECT_EQ(r, nullptr);
  std::string message;
  PyObject* type = take_exception(&message);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type, internal_fault_type());
  EXPECT_TRUE(PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                               reinterpret_cast<PyTypeObject*>(PyExc_BaseException)));
  EXPECT_FALSE(PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                reinterpret_cast<PyTypeObject*>(PyExc_Exception)));
  EXPECT_EQ(message, "invariant broken");
}

// An allocation that failed anywhere in the call, however it escaped (as
// asio's own, wrapped by boost, or first among failures awaited side by
// side), is the call's RuntimeError, not an internal fault.
TEST(Boundary, AnAllocationThatFailedBecomesRuntimeErrorOutOfMemory) {
  const std::vector<std::function<EntryResult()>> bodies = {
      []() -> EntryResult { throw std::bad_alloc(); },
      []() -> EntryResult { boost::throw_exception(std::bad_alloc()); },
      []() -> EntryResult {
        throw boost::asio::multiple_exceptions(std::make_exception_ptr(std::bad_alloc()));
      },
  };
  for (const auto& body : bodies) {
    EXPECT_EQ(run_body(body), nullptr);
    std::string message;
    EXPECT_EQ(take_exception(&message), PyExc_RuntimeError);
    EXPECT_EQ(message, "out of memory");
  }
}

TEST(Boundary, SuccessReturnsTextOrNone) {
  PyObject* text = run_body([]() -> EntryResult { return EntryValue{"[]"}; });
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(PyUnicode_AsUTF8(text), "[]");
  Py_DECREF(text);
  PyObject* none = run_body([]() -> EntryResult { return EntryValue{}; });
  EXPECT_EQ(none, Py_None);
  Py_DECREF(none);
}

// A body that needs a shared runtime whose creation fails: the first call and
// every later one raise the fault, with a single creation attempt.
TEST(Boundary, APoisonedSharedRuntimeFailsEveryLaterCallTheSameWay) {
  PoisonableOnce<int> runtime_guard;
  int attempts = 0;
  auto body = [&]() -> EntryResult {
    auto rt = runtime_guard.get([&]() -> std::expected<std::unique_ptr<int>, std::string> {
      ++attempts;
      return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    });
    if (!rt) return std::unexpected(to_py_err(InternalFault{"failed to create the shared async runtime: " + rt.error()}));
    return EntryValue{};
  };
  std::vector<std::string> messages;
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(run_body(body), nullptr);
    std::string message;
    EXPECT_EQ(take_exception(&message), internal_fault_type());
    messages.push_back(message);
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(messages[0], "failed to create the shared async runtime: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_EQ(messages[2], messages[0]);
}

TEST(Boundary, TheTableHoldsTwentyFourFunctions) {
  EXPECT_EQ(function_table().size(), 24u);
  EXPECT_STREQ(function_table().front().ml_name, "set_log_level");
  EXPECT_STREQ(function_table().back().ml_name, "list_inspections");
}

}  // namespace
}  // namespace vesk::py
