/*
 * Drives the back-end wrapper through a Python interpreter, with two modules that the tests can
 * steer and inspect. SETTINGS in unix decides what the settings reader returns or raises, and the
 * calls list in rdsproxyclass records calls. Loading happens once for the suite, while both of
 * these start empty in each fixture test. The last test needs no back end and checks only the
 * value helpers.
 */
#include "backend/backend.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cerrno>
#include <string>

#include "backend/interpreter.h"
#include "base/errors.h"
#include "base/py_error.h"

namespace rizizuze::backend {
namespace {

namespace pyb = pybind11;

class BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per suite: each load() appends kBackendDir to sys.path again, and the types are to be
    // registered a single time.
    load();
    register_bindings();
  }
  void SetUp() override {
    unix_ = pyb::module_::import("unix");
    unix_.attr("SETTINGS") = pyb::dict();
    // Empties the list itself instead of binding a new one, so code that already holds it keeps
    // recording into the list read here.
    calls().attr("clear")();
  }
  static pyb::list calls() {
    return pyb::module_::import("rdsproxyclass").attr("calls").cast<pyb::list>();
  }
  void set_setting(const char* name, pyb::object value) { unix_.attr("SETTINGS")[name] = value; }
  static pyb::object eval(const char* expression) { return pyb::eval(expression); }

  pyb::module_ unix_;
};

TEST_F(BackendTest, BackendDirectoryComesLastOnTheSearchPath) {
  pyb::list path = pyb::module_::import("sys").attr("path");
  // Python searches sys.path in order, so a module of the same name in an earlier directory wins
  // over the back end's.
  EXPECT_EQ(path[pyb::len(path) - 1].cast<std::string>(), kBackendDir);
}

TEST_F(BackendTest, SettingsComeFromUnixWhenBothModulesExportTheReader) {
  set_setting("AllowAuthenticateScreen", pyb::int_(5));
  EXPECT_EQ(GET_INFO_INT("AllowAuthenticateScreen").cast<int>(), 5);
  EXPECT_EQ(pyb::len(calls()), 0u) << "rdsproxyclass's reader must not be called";
}

TEST_F(BackendTest, DebugSettingEqualityIsTheInterpretersOwn) {
  struct Row {
    const char* value;
    bool on;
  };
  // In Python True and 1.0 equal 1, but the text '1' does not; converting to int before comparing
  // would wrongly turn that row on.
  const Row rows[] = {{"1", true},     {"True", true},  {"1.0", true}, {"0", false},
                      {"2", false},    {"None", false}, {"'1'", false}, {"False", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    set_setting("IsRIZIzuzeAuthDebug", eval(row.value));
    EXPECT_EQ(py::equals_int(GET_INFO_INT("IsRIZIzuzeAuthDebug"), 1), row.on);
  }
}

TEST_F(BackendTest, PythonErrorsArriveAsTheServersErrorKinds) {
  // The reader raises an exception instance stored as a setting. 104 is ECONNRESET on Linux.
  set_setting("X", eval("ConnectionResetError(104, 'reset')"));
  try {
    GET_INFO_INT("X");
    FAIL();
  } catch (const SocketError& e) {
    EXPECT_EQ(e.code(), ECONNRESET);
    EXPECT_NE(e.report().find("Traceback (most recent call last):"), std::string::npos);
    EXPECT_NE(e.report().find("ConnectionResetError: [Errno 104] reset"), std::string::npos);
  }

  set_setting("X", eval("KeyboardInterrupt()"));
  EXPECT_THROW(GET_INFO_INT("X"), Interrupted);

  set_setting("X", eval("SystemExit(3)"));
  try {
    GET_INFO_INT("X");
    FAIL();
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code(), 3);
  }

  set_setting("X", eval("LookupError('no such setting')"));
  try {
    GET_INFO_INT("X");
    // Handlers are tried in order, so the narrower kind has to come before Error.
    FAIL();
  } catch (const SocketError&) {
    FAIL() << "a general error is no socket error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind(), "LookupError");
    EXPECT_NE(e.report().find("LookupError: no such setting"), std::string::npos);
  }
}

TEST_F(BackendTest, InterruptAndExitAreNoGeneralErrors) {
  set_setting("X", eval("KeyboardInterrupt()"));
  bool general = false;
  try {
    // The inner handler would swallow the interrupt if Interrupted derived from Error, and general
    // would become true.
    try {
      GET_INFO_INT("X");
    } catch (const Error&) {
      general = true;
    }
  } catch (const Interrupted&) {
  }
  EXPECT_FALSE(general);
}

TEST_F(BackendTest, OperationsReachTheBackEndObject) {
  Backend backend(true);
  backend.database_maitenance();
  pyb::list made = calls();
  // The constructor's rdsrdp(True) is the first entry, the operation the second.
  ASSERT_EQ(pyb::len(made), 2u);
  EXPECT_EQ(pyb::repr(made[0]).cast<std::string>(), "('rdsrdp', True)");
  EXPECT_EQ(pyb::repr(made[1]).cast<std::string>(), "('database_maitenance',)");
  EXPECT_EQ(backend.userid().cast<int>(), 7);
  EXPECT_THROW(backend.attribute("unserstand_ruleid"), Error);
}

TEST(ValueTests, TruthLengthAndEqualityMayRaise) {
  // Each hook divides by zero, so the helpers must turn an error raised inside the object into
  // Error.
  pyb::object raising = pyb::eval(
      "type('R', (), {'__bool__': lambda s: 1/0, '__len__': lambda s: 1/0,"
      " '__eq__': lambda s, o: 1/0})()");
  EXPECT_THROW(py::truth(raising), Error);
  EXPECT_THROW(py::length(raising), Error);
  EXPECT_THROW(py::equals_int(raising, 0), Error);
  EXPECT_THROW(py::length(pyb::int_(3)), Error);
  EXPECT_EQ(py::length(pyb::eval("{'a': 1, 'b': 2}")), 2u);
  EXPECT_FALSE(py::equals_int(pyb::str("0"), 0));
  EXPECT_TRUE(py::equals_int(pyb::eval("0.0"), 0));
  EXPECT_TRUE(py::equals_int(pyb::eval("False"), 0));
  // None is false in Python, yet not equal to 0.
  EXPECT_FALSE(py::equals_int(pyb::none(), 0));
}

}  // namespace
}  // namespace rizizuze::backend
