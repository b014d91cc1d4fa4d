#include "base/log_text.h"

#include <string>

#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "base/errors.h"
#include "base/py_error.h"

namespace rizizuze::py {
namespace {

namespace pyb = pybind11;

pybind11::object py_eval(const std::string& expr) {
  return pybind11::eval(expr, pybind11::globals());
}
void py_exec(const std::string& code) { pybind11::exec(code, pybind11::globals()); }

TEST(LogText, WritesEscapedBytesAsThemselvesAndFallsBackToBackslashes) {
  py_exec(
      "class Shown:\n"
      "    def __init__(self, text): self.text = text\n"
      "    def __str__(self): return self.text\n"
      "    def __repr__(self): return '<' + self.text + '>'\n"
      "class Sub(str): pass\n");
  const struct {
    const char* name;
    const char* value;  // an expression
    std::string text;   // log_text
    std::string repr;   // log_repr
  } rows[] = {
      {"ascii", "'10.0.0.10'", "10.0.0.10", "'10.0.0.10'"},
      {"empty", "''", "", "''"},
      {"non-ascii", "'h\\u00e9\\u20ac'", "h\xc3\xa9\xe2\x82\xac", "'h\xc3\xa9\xe2\x82\xac'"},
      {"escaped byte", "'h\\udcff'", "h\xff", "'h\\udcff'"},
      {"escaped bytes among others", "'\\udc80\\u00e9\\udcfe'", "\x80\xc3\xa9\xfe",
       "'\\udc80\xc3\xa9\\udcfe'"},
      {"a text of bytes that decode", "'\\udcc3\\udca9'", "\xc3\xa9", "'\\udcc3\\udca9'"},
      {"lone high surrogate", "'h\\ud800'", "h\\ud800", "'h\\ud800'"},
      {"surrogate below the escapes", "'\\udc7f'", "\\udc7f", "'\\udc7f'"},
      {"lone surrogate beside an escaped byte", "'\\udcff-\\ud800'", "\\udcff-\\ud800",
       "'\\udcff-\\ud800'"},
      {"text subclass", "Sub('a\\udcffb')", "a\xff" "b", "'a\\udcffb'"},
      {"integer", "3389", "3389", "3389"},
      {"object with an escaped byte", "Shown('h\\udcff')", "h\xff", "<h\xff>"},
      {"object with a lone surrogate", "Shown('\\udbff')", "\\udbff", "<\\udbff>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pyb::object value = py_eval(row.value);
    EXPECT_EQ(row.text, log_text(value));
    EXPECT_EQ(row.repr, log_repr(value));
  }
}

// The strict form stays what the wire needs: a text without a UTF-8 form is
// an error there.
TEST(LogText, StrictTextFormStillRefusesEscapedBytes) {
  EXPECT_THROW(text_form(py_eval("'h\\udcff'")), BackendError);
  EXPECT_EQ("h\xff", log_text(py_eval("'h\\udcff'")));
}

TEST(LogText, FailingTextFormIsTheValuesOwnError) {
  py_exec(
      "class Broken:\n"
      "    def __str__(self): raise LookupError('no text')\n"
      "    def __repr__(self): raise LookupError('no repr')\n");
  pyb::object value = py_eval("Broken()");
  try {
    log_text(value);
    ADD_FAILURE() << "no error";
  } catch (const BackendError& e) {
    EXPECT_STREQ("LookupError", e.kind());
  }
  EXPECT_THROW(log_repr(value), BackendError);
  EXPECT_FALSE(PyErr_Occurred());
}

// A back-end error whose message holds an escaped byte is reported, with
// that byte, instead of failing while its traceback is made.
TEST(LogText, TracebackOfAnErrorWithAnEscapedByte) {
  try {
    guarded([] { py_exec("raise ValueError('no route to h\\udcff')"); });
    ADD_FAILURE() << "no error";
  } catch (const BackendError& e) {
    const std::string report = e.report();
    EXPECT_NE(std::string::npos, report.find("ValueError: no route to h\xff")) << report;
    EXPECT_EQ(0u, report.rfind("Traceback (most recent call last):", 0)) << report;
  }
}

}  // namespace
}  // namespace rizizuze::py
