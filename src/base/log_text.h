// Text of interpreter values for log lines.
//
// A log line carries the bytes the interpreter would write for the text on a
// UTF-8 terminal: UTF-8, with each surrogate escape (U+DC80 to U+DCFF, what
// the interpreter makes of a byte that did not decode) written as the byte it
// stands for. A text holding any other surrogate has no such form; it is
// written whole with backslash escapes ("\ud800"), as the interpreter writes
// to standard error. No text for a log line ever fails to convert.
//
// Only log lines use this: what goes on the wire stays strict UTF-8
// (channel/codec.h), and a text without a UTF-8 form is an error there.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace rizizuze::py {

// The bytes of a text object for a log line. Requires: text is a str.
std::string log_bytes(pybind11::handle text);

// str(value) for a log line. Throws what str(value) raises.
std::string log_text(pybind11::handle value);

// repr(value) for a log line. Throws what repr(value) raises.
std::string log_repr(pybind11::handle value);

// str(value) as the interpreter writes it to standard error: UTF-8, with
// backslash escapes for what has no UTF-8 form, escaped bytes included.
// Throws what str(value) raises.
std::string stderr_text(pybind11::handle value);

}  // namespace rizizuze::py
