// The server's types as the back end's interpreter sees them: the store
// object handed to session_check, with its two fields and four operations.
#include <pybind11/embed.h>

#include <Python.h>

#include <cstring>
#include <memory>

#include "base/errors.h"
#include "channel/shared_data.h"

namespace pyb = pybind11;

namespace {

// An error of the server's own (a failed system call, say) as the exception
// that the interpreter's own calls raise for it: OSError(errno, strerror),
// which the interpreter turns into the subclass for that errno.
void set_os_error(int code) {
  PyObject* error = PyObject_CallFunction(PyExc_OSError, "is", code, std::strerror(code));
  if (error == nullptr) return;  // that failure is the current error now
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
}

}  // namespace

PYBIND11_EMBEDDED_MODULE(rizizuze, m) {
  static PyObject* closed_type =
      PyErr_NewException("rizizuze.AuthentifierSocketClosed", PyExc_Exception, nullptr);
  m.attr("AuthentifierSocketClosed") = pyb::handle(closed_type);

  // An error raised inside an operation the back end called goes back to it
  // unchanged when the interpreter raised it (the back end's own exception,
  // an interrupt from a signal), else as the nearest Python exception.
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const rizizuze::HasOrigin& e) {
      if (e.origin()) {
        e.origin()->restore();
        return;
      }
      try {
        throw;
      } catch (const rizizuze::SocketError& error) {
        set_os_error(error.code());
      } catch (const rizizuze::AuthentifierSocketClosed&) {
        PyErr_SetNone(closed_type);
      } catch (const rizizuze::DecodeError& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
      } catch (const rizizuze::Interrupted&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
      } catch (const rizizuze::ExitRequest& error) {
        PyErr_SetObject(PyExc_SystemExit, pyb::int_(error.code()).ptr());
      } catch (const rizizuze::Error& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
      }
    }
  });

  using rizizuze::channel::AuthentifierSharedData;
  pyb::class_<AuthentifierSharedData, std::shared_ptr<AuthentifierSharedData>>(
      m, "AuthentifierSharedData")
      // The connection's own socket object: every socket method works on it,
      // and a close here is the session's close too.
      .def_property_readonly("proxy_conx",
                             [](const AuthentifierSharedData& self) {
                               return self.proxy_conx().object();
                             })
      .def_property_readonly("shared",
                             [](AuthentifierSharedData& self) { return self.shared(); })
      .def("send_data",
           [](AuthentifierSharedData& self, pyb::object data) { self.send_data(data); })
      .def("receive_data",
           [](AuthentifierSharedData& self) {
             auto status = self.receive_data();
             return pyb::make_tuple(status.ok, status.error);
           })
      .def(
          "get",
          [](const AuthentifierSharedData& self, pyb::object key, pyb::object def) {
            return self.get(key, std::move(def));
          },
          pyb::arg("key"), pyb::arg("default") = pyb::none())
      .def("is_asked", [](const AuthentifierSharedData& self, pyb::object key) {
        return self.is_asked(key);
      });
}

namespace rizizuze::backend {

// Imports the module above so that its classes are registered before any
// store object is handed to the back end.
void register_bindings() { pyb::module_::import("rizizuze"); }

}  // namespace rizizuze::backend
