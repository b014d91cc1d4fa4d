#include "base/log_text.h"

#include <Python.h>

#include "base/py_error.h"

namespace rizizuze::py {
namespace pyb = pybind11;

namespace {

// Encodes into a new bytes object, which is dropped once copied: nothing is
// cached in the text, which may be a value the store keeps for the life of
// the connection.
PyObject* encode(PyObject* text, const char* errors) {
  return PyUnicode_AsEncodedString(text, "utf-8", errors);
}

std::string log_bytes_of_result(PyObject* text) {
  if (text == nullptr) throw_current();
  pyb::object owned = pyb::reinterpret_steal<pyb::object>(text);
  return log_bytes(owned);
}

// The bytes of an encoded text, which is released.
std::string taken_bytes(PyObject* bytes) {
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

}  // namespace

std::string log_bytes(pyb::handle text) {
  PyObject* object = text.ptr();
  if (PyUnicode_IS_COMPACT_ASCII(object)) {
    return std::string(static_cast<const char*>(PyUnicode_DATA(object)),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
  }
  PyObject* bytes = encode(object, "surrogateescape");
  if (bytes == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_current();
    PyErr_Clear();
    bytes = encode(object, "backslashreplace");
    if (bytes == nullptr) throw_current();
  }
  return taken_bytes(bytes);
}

std::string log_text(pyb::handle value) { return log_bytes_of_result(PyObject_Str(value.ptr())); }

std::string log_repr(pyb::handle value) { return log_bytes_of_result(PyObject_Repr(value.ptr())); }

std::string stderr_text(pyb::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (text == nullptr) throw_current();
  pyb::object owned = pyb::reinterpret_steal<pyb::object>(text);
  PyObject* bytes = encode(text, "backslashreplace");
  if (bytes == nullptr) throw_current();
  return taken_bytes(bytes);
}

}  // namespace rizizuze::py
