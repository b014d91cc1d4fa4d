#include "channel/connection.h"

#include <Python.h>

#include <utility>

#include "base/errors.h"
#include "base/py_error.h"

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

pyb::object make_socket(int fd) {
  return py::guarded([&] {
    return pyb::handle(g_prepared.socket_class)(pyb::arg("fileno") = fd);
  });
}

void call_close(pyb::handle socket) {
  PyObject* result = PyObject_CallMethodNoArgs(socket.ptr(), g_prepared.close);
  if (result == nullptr) py::throw_current();
  Py_DECREF(result);
}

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

Connection::Connection(UniqueFd fd) : state_(std::make_shared<State>()) {
  state_->fd = std::move(fd);
}

int Connection::get() const noexcept {
  if (!state_->socket) return state_->fd.get();
  PyObject* result = PyObject_CallMethodNoArgs(state_->socket.ptr(), g_prepared.fileno);
  if (result == nullptr) {
    PyErr_Clear();
    return -1;
  }
  long fd = PyLong_AsLong(result);
  Py_DECREF(result);
  if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
  return static_cast<int>(fd);
}

// The close goes through the socket object even when the back end never
// looked: a store that it kept then still shows a socket of the right kind,
// closed. The session is over by then, so its memory no longer counts.
void Connection::close() { call_close(object()); }

pyb::object Connection::object() const {
  if (!state_->socket) {
    prepare();
    state_->socket = make_socket(state_->fd.get());
    // The socket object owns the descriptor from here on.
    (void)state_->fd.release();
  }
  return state_->socket;
}

}  // namespace rizizuze::channel
