// The server's types as the back end's interpreter sees them: the store
// object handed to session_check, with its two fields and four operations.
#include <pybind11/embed.h>

#include <Python.h>

#include <memory>

#include "channel/errors.h"
#include "channel/shared_data.h"
#include "channel/unique_fd.h"

namespace pyb = pybind11;

PYBIND11_EMBEDDED_MODULE(rizizuze, m) {
  static PyObject* closed_type =
      PyErr_NewException("rizizuze.AuthentifierSocketClosed", PyExc_Exception, nullptr);
  m.attr("AuthentifierSocketClosed") = pyb::handle(closed_type);

  // Server errors raised inside an operation the back end called go back to
  // it as the nearest Python exception.
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const rizizuze::SocketError& e) {
      PyErr_SetObject(PyExc_OSError,
                      pyb::make_tuple(e.code(), std::string(e.what())).ptr());
    } catch (const rizizuze::AuthentifierSocketClosed&) {
      PyErr_SetNone(closed_type);
    } catch (const rizizuze::DecodeError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const rizizuze::Interrupted&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const rizizuze::ExitRequest& e) {
      PyErr_SetObject(PyExc_SystemExit, pyb::int_(e.code()).ptr());
    } catch (const rizizuze::Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  // The proxy connection as the back end sees it: its descriptor number, -1
  // once the session has closed it. Only the session closes it.
  pyb::class_<rizizuze::UniqueFd>(m, "ProxyConnection")
      .def("fileno", &rizizuze::UniqueFd::get);

  // The store object owns its share of the store, so the back end may keep
  // it as long as it likes (backend.h).
  using rizizuze::channel::AuthentifierSharedData;
  pyb::class_<AuthentifierSharedData, std::shared_ptr<AuthentifierSharedData>>(
      m, "AuthentifierSharedData")
      .def_property_readonly(
          "proxy_conx",
          [](AuthentifierSharedData& self) { return &self.proxy_conx(); },
          pyb::return_value_policy::reference_internal)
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
          [](AuthentifierSharedData& self, const std::string& key, pyb::object def) {
            return self.get(key, std::move(def));
          },
          pyb::arg("key"), pyb::arg("default") = pyb::none())
      .def("is_asked", [](AuthentifierSharedData& self, const std::string& key) {
        return self.is_asked(key);
      });
}

namespace rizizuze::backend {

// Imports the module above so that its classes are registered before any
// store object is handed to the back end.
void register_bindings() { pyb::module_::import("rizizuze"); }

}  // namespace rizizuze::backend
