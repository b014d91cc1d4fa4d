#include "base/py_error.h"

#include <Python.h>

#include "base/errors.h"
#include "base/log_text.h"

namespace rizizuze::py {
namespace pyb = pybind11;

namespace {

std::string format_traceback(pyb::error_already_set& e) {
  try {
    pyb::object formatter = pyb::module_::import("traceback").attr("format_exception");
    // An error raised by a C function has no traceback object yet.
    pyb::handle none = Py_None;
    pyb::handle trace = e.trace() ? pyb::handle(e.trace()) : none;
    pyb::handle type = e.type() ? pyb::handle(e.type()) : none;
    pyb::handle value = e.value() ? pyb::handle(e.value()) : none;
    pyb::object lines = formatter(type, value, trace);
    // The report is text for log lines: a message holding a byte that did
    // not decode must not make the report itself fail.
    std::string text = log_bytes(pyb::str("").attr("join")(lines));
    // The interpreter ends its report with a line feed; a log line does not.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (const std::exception&) {
    return e.what();
  }
}

std::string message_of(pyb::error_already_set& e) {
  try {
    return pyb::str(e.value()).cast<std::string>();
  } catch (const std::exception&) {
    return {};
  }
}

// The exception object itself, its type and traceback, kept for restore().
class InterpreterOrigin : public ErrorOrigin {
 public:
  explicit InterpreterOrigin(pyb::error_already_set& e)
      : type_(pyb::reinterpret_borrow<pyb::object>(e.type())),
        value_(pyb::reinterpret_borrow<pyb::object>(e.value())),
        trace_(pyb::reinterpret_borrow<pyb::object>(e.trace())) {}
  void restore() const override {
    PyErr_Restore(pyb::object(type_).release().ptr(), pyb::object(value_).release().ptr(),
                  pyb::object(trace_).release().ptr());
  }

 private:
  pyb::object type_;
  pyb::object value_;
  pyb::object trace_;
};

// The status that the interpreter itself gives an exit request for code:
// an integer taken as a C long and cut to an int (2**32 + 3 gives 3, a
// number beyond a long gives -1), None 0, anything else 1.
int exit_status_of(pyb::handle code) {
  if (code.is_none()) return 0;
  long value = PyLong_AsLong(code.ptr());
  if (value == -1 && PyErr_Occurred()) PyErr_Clear();
  return static_cast<int>(value);
}

// The text an exit request writes to standard error; empty when str() fails.
std::string exit_message_of(pyb::handle code) {
  try {
    return stderr_text(code);
  } catch (const Error&) {
    return {};
  }
}

template <typename Kind>
[[noreturn]] void throw_with_origin(Kind error, const std::shared_ptr<const ErrorOrigin>& origin) {
  error.set_origin(origin);
  throw error;
}

}  // namespace

void rethrow(pyb::error_already_set& e) {
  std::string traceback = format_traceback(e);
  auto origin = std::make_shared<const InterpreterOrigin>(e);
  if (e.matches(PyExc_KeyboardInterrupt)) throw_with_origin(Interrupted(traceback), origin);
  if (e.matches(PyExc_SystemExit)) {
    pyb::object code = e.value().attr("code");
    if (code.is_none() || PyLong_Check(code.ptr())) {
      throw_with_origin(ExitRequest(exit_status_of(code), {}, traceback), origin);
    }
    throw_with_origin(ExitRequest(1, exit_message_of(code), traceback), origin);
  }
  if (e.matches(PyExc_OSError)) {
    int err = 0;
    try {
      pyb::object errno_value = e.value().attr("errno");
      if (!errno_value.is_none()) err = errno_value.cast<int>();
    } catch (...) {
    }
    throw_with_origin(SocketError::raised(err, message_of(e), traceback), origin);
  }
  std::string type_name = pyb::handle(e.type()).attr("__name__").cast<std::string>();
  throw_with_origin(BackendError(type_name, message_of(e), traceback), origin);
}

void throw_current() {
  pyb::error_already_set e;
  rethrow(e);
}

bool truth(pyb::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw_current();
  return r == 1;
}

std::size_t length(pyb::handle value) {
  Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) throw_current();
  return static_cast<std::size_t>(n);
}

bool equals_int(pyb::handle value, long number) {
  PyObject* other = PyLong_FromLong(number);
  if (other == nullptr) throw_current();
  int r = PyObject_RichCompareBool(value.ptr(), other, Py_EQ);
  Py_DECREF(other);
  if (r < 0) throw_current();
  return r == 1;
}

namespace {
std::string utf8_of(PyObject* text) {
  if (text == nullptr) throw_current();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    Py_DECREF(text);
    throw_current();
  }
  std::string out(data, static_cast<std::size_t>(size));
  Py_DECREF(text);
  return out;
}
}  // namespace

std::string text_form(pyb::handle value) { return utf8_of(PyObject_Str(value.ptr())); }

}  // namespace rizizuze::py
