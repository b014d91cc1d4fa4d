#include "channel/py_error.h"

#include <Python.h>

#include "channel/errors.h"
#include "channel/log_text.h"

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

// A failing str() gives an empty message, so that the second error does not replace the one being
// reported.
std::string message_of(pyb::error_already_set& e) {
  try {
    return pyb::str(e.value()).cast<std::string>();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void rethrow(pyb::error_already_set& e) {
  std::string traceback = format_traceback(e);
  if (e.matches(PyExc_KeyboardInterrupt)) throw Interrupted(traceback);
  // The code decides the result: None gives status 0, 3 gives status 3, and the text 'bye' gives
  // status 1 with 'bye' as the message.
  if (e.matches(PyExc_SystemExit)) {
    pyb::object code = e.value().attr("code");
    if (code.is_none()) throw ExitRequest(0, {}, traceback);
    if (PyLong_Check(code.ptr())) {
      // Stays 1 when the number does not fit an int, such as 2**40.
      int status = 1;
      try {
        status = code.cast<int>();
      } catch (...) {
      }
      throw ExitRequest(status, {}, traceback);
    }
    throw ExitRequest(1, pyb::str(code).cast<std::string>(), traceback);
  }
  if (e.matches(PyExc_OSError)) {
    // Stays 0 when errno is None, as for an OSError made from a message alone.
    int err = 0;
    try {
      pyb::object errno_value = e.value().attr("errno");
      if (!errno_value.is_none()) err = errno_value.cast<int>();
    } catch (...) {
    }
    throw SocketError(message_of(e), err, traceback);
  }
  std::string type_name = pyb::handle(e.type()).attr("__name__").cast<std::string>();
  throw BackendError(type_name, message_of(e), traceback);
}

// Constructing error_already_set fetches the pending error and clears the interpreter's indicator.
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

// Compares as Python's == does, so True and 1.0 both equal 1. The temporary is released before the
// result is checked, so a throw does not leak it.
bool equals_int(pyb::handle value, long number) {
  PyObject* other = PyLong_FromLong(number);
  if (other == nullptr) throw_current();
  int r = PyObject_RichCompareBool(value.ptr(), other, Py_EQ);
  Py_DECREF(other);
  if (r < 0) throw_current();
  return r == 1;
}

namespace {
// Takes over the reference to text and drops it on each path. The bytes belong to text, so they
// are copied out before the release; a lone surrogate has no UTF-8 form and ends in the throw.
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

std::string printed_form(pyb::handle value) { return utf8_of(PyObject_Repr(value.ptr())); }

}  // namespace rizizuze::py
