// Turns errors raised by the interpreter into the server's error kinds.
//
// OSError and its subclasses become SocketError, KeyboardInterrupt becomes
// Interrupted, SystemExit becomes ExitRequest, UnicodeDecodeError raised while
// decoding the proxy's bytes becomes DecodeError, and everything else becomes
// BackendError. The traceback is formatted while the Python error is live.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace rizizuze::py {

// Throws the server's error kind for e.
[[noreturn]] void rethrow(pybind11::error_already_set& e);

// Throws the server's error kind for the interpreter's current error.
// Requires: PyErr_Occurred().
[[noreturn]] void throw_current();

// Runs f(); a Python error raised inside it leaves as the server's error kind.
template <typename F>
decltype(auto) guarded(F&& f) {
  try {
    return f();
  } catch (pybind11::error_already_set& e) {
    rethrow(e);
  }
}

// The interpreter's answers about a value; each may raise.
bool truth(pybind11::handle value);
std::size_t length(pybind11::handle value);
bool equals_int(pybind11::handle value, long number);
inline bool is_none(pybind11::handle value) { return value.is_none(); }

// The value's text form, str(value), as strict UTF-8: for what leaves the
// process. Log lines take py::log_text (base/log_text.h).
std::string text_form(pybind11::handle value);

}  // namespace rizizuze::py
