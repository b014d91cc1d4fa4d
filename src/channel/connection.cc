#include "channel/connection.h"

#include <Python.h>

#include "channel/errors.h"
#include "channel/py_error.h"

namespace rizizuze::channel {
namespace pyb = pybind11;

namespace {

// socket.socket and the method names, made once in the server and never
// released, like the other objects the children share with it.
struct Prepared {
  PyObject* socket_class = nullptr;
  PyObject* fileno = nullptr;
  PyObject* close = nullptr;
};
Prepared g_prepared;

}  // namespace

void Connection::prepare() {
  if (g_prepared.socket_class != nullptr) return;
  py::guarded([] {
    pyb::object socket_class = pyb::module_::import("socket").attr("socket");
    g_prepared.socket_class = socket_class.release().ptr();
  });
  g_prepared.fileno = PyUnicode_InternFromString("fileno");
  g_prepared.close = PyUnicode_InternFromString("close");
  if (g_prepared.fileno == nullptr || g_prepared.close == nullptr) py::throw_current();
}

Connection Connection::adopt(UniqueFd fd) {
  prepare();
  pyb::object socket = py::guarded([&] {
    pyb::object made = pyb::handle(g_prepared.socket_class)(pyb::arg("fileno") = fd.get());
    // The socket object owns the descriptor from here on.
    (void)fd.release();
    return made;
  });
  return Connection(std::move(socket));
}

int Connection::get() const noexcept {
  PyObject* result = PyObject_CallMethodNoArgs(socket_.ptr(), g_prepared.fileno);
  if (result == nullptr) {
    PyErr_Clear();
    return -1;
  }
  long fd = PyLong_AsLong(result);
  Py_DECREF(result);
  if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
  return static_cast<int>(fd);
}

void Connection::close() {
  PyObject* result = PyObject_CallMethodNoArgs(socket_.ptr(), g_prepared.close);
  if (result == nullptr) py::throw_current();
  Py_DECREF(result);
}

}  // namespace rizizuze::channel
