#include "backend/backend.h"

#include <cstring>
#include <iterator>
#include <string>

#include "base/errors.h"
#include "base/py_error.h"
#include "channel/shared_data.h"

namespace rizizuze::backend {
namespace pyb = pybind11;

namespace {

// The two names taken from the back-end modules. Held for the life of the
// process as plain references: they must not be released after the
// interpreter has been finalized.
PyObject* g_get_info_int = nullptr;
PyObject* g_rdsrdp = nullptr;

// What `from module import *` would give: the names in __all__, or without
// one every name that does not begin with an underscore.
bool exports(const pyb::module_& module, const char* name) {
  if (pyb::hasattr(module, "__all__")) {
    for (pyb::handle item : module.attr("__all__")) {
      if (pyb::isinstance<pyb::str>(item) && item.cast<std::string>() == name) return true;
    }
    return false;
  }
  return name[0] != '_' && pyb::hasattr(module, name);
}

PyObject* take_export(const pyb::module_& unix_module, const pyb::module_& rdsproxyclass,
                      const char* name) {
  const pyb::module_* from = nullptr;
  if (exports(unix_module, name)) {
    from = &unix_module;
  } else if (exports(rdsproxyclass, name)) {
    from = &rdsproxyclass;
  } else {
    throw BackendError("ImportError",
                       std::string("neither unix nor rdsproxyclass exports ") + name, {});
  }
  pyb::object value = from->attr(name);
  return value.release().ptr();
}

// The names of the back-end object's operations and attributes, as interned
// texts made in the server. A child looks them up with these very objects:
// the interpreter's attribute cache then finds the entries that the server
// filled (prewarm), instead of rewriting an entry for every fresh name text,
// a write into memory every session shares with the server. Saves about
// 28 kB of each idle session.
constexpr const char* kNames[] = {
    "database_maitenance", "password",        "username",          "auto_tse_login",
    "ResolveComputer",     "userid",          "BuildConnectionMatched", "UserExists",
    "check_rules",         "BuildSelector",   "UnderstandSelector", "unserstand_ruleid",
    "unserstand_targetid", "unserstand_isAD", "unserstand_computername", "BuildConnection",
    "session_check",
};
PyObject* g_names[std::size(kNames)] = {};

pyb::object name_of(const char* name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (g_names[i] != nullptr && std::strcmp(kNames[i], name) == 0) {
      return pyb::reinterpret_borrow<pyb::object>(g_names[i]);
    }
  }
  // Not prepared (a test, say): an ordinary new text.
  return pyb::str(name);
}

void intern_names() {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (g_names[i] == nullptr) g_names[i] = PyUnicode_InternFromString(kNames[i]);
    if (g_names[i] == nullptr) py::throw_current();
  }
}

PyObject* required(PyObject* name_object, const char* name) {
  if (name_object == nullptr) {
    throw BackendError("RuntimeError", std::string("back end not loaded: ") + name, {});
  }
  return name_object;
}

// True when name, looked up on type, finds nothing or a plain entry: one
// whose lookup on the class runs none of the back end's code (a value, a
// function, a property, a class or static method), not a descriptor of the
// back end's own.
bool is_plain_class_entry(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    PyObject* entry = dict == nullptr ? nullptr : PyDict_GetItemWithError(dict, name);
    if (entry == nullptr) {
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      continue;
    }
    return Py_TYPE(entry)->tp_descr_get == nullptr || PyFunction_Check(entry) ||
           Py_IS_TYPE(entry, &PyProperty_Type) || Py_IS_TYPE(entry, &PyClassMethod_Type) ||
           Py_IS_TYPE(entry, &PyStaticMethod_Type);
  }
  return true;
}

}  // namespace

void load() {
  py::guarded([] {
    pyb::module_::import("sys").attr("path").attr("append")(kBackendDir);
    pyb::module_ rdsproxyclass = pyb::module_::import("rdsproxyclass");
    pyb::module_ unix_module = pyb::module_::import("unix");
    g_get_info_int = take_export(unix_module, rdsproxyclass, "GET_INFO_INT");
    g_rdsrdp = take_export(unix_module, rdsproxyclass, "rdsrdp");
    intern_names();
  });
}

pyb::object GET_INFO_INT(std::string_view name) {
  return py::guarded([&] {
    return pyb::handle(required(g_get_info_int, "GET_INFO_INT"))(pyb::str(name.data(), name.size()));
  });
}

Backend::Backend(bool debug) {
  object_ = py::guarded([&] { return pyb::handle(required(g_rdsrdp, "rdsrdp"))(pyb::bool_(debug)); });
}

namespace {

// The weakref.finalize callbacks on target that would run at exit. The
// module keeps every live finalizer in finalize._registry; without the
// module imported there is none.
void keep_exit_finalizers_off(pyb::handle target) noexcept {
  try {
    pyb::str name("weakref");
    PyObject* module = PyImport_GetModule(name.ptr());
    if (module == nullptr) {
      PyErr_Clear();
      return;
    }
    auto weakref = pyb::reinterpret_steal<pyb::object>(module);
    pyb::dict registry = weakref.attr("finalize").attr("_registry");
    for (auto entry : registry) {
      pyb::object alive = entry.first.attr("peek")();
      if (!alive.is_none() && PyTuple_Check(alive.ptr()) && PyTuple_GET_SIZE(alive.ptr()) > 0 &&
          PyTuple_GET_ITEM(alive.ptr(), 0) == target.ptr()) {
        entry.first.attr("atexit") = false;
      }
    }
  } catch (const std::exception&) {
    // pybind11's error_already_set among them: the interpreter's error is
    // dropped below.
  }
  PyErr_Clear();
}

}  // namespace

void Backend::abandon() noexcept {
  keep_exit_finalizers_off(object_);
  object_.release();
}

// Saves about 30 kB per idle session (the interpreter's attribute cache would
// otherwise be rewritten in every child, a page of memory shared with the
// server for each entry).
void Backend::prewarm() {
  PyTypeObject* type = Py_TYPE(object_.ptr());
  // A class with a metaclass of its own may run code on any lookup.
  if (Py_TYPE(type) != &PyType_Type) return;
  for (PyObject* name : g_names) {
    if (name == nullptr || !is_plain_class_entry(type, name)) continue;
    // Looking the name up on the class fills the cache entry for it, found
    // or not; what is found is only a function, a property or a method
    // wrapper here, whose binding to the class runs nothing.
    PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name);
    if (found == nullptr) PyErr_Clear();
    Py_XDECREF(found);
  }
}

pyb::object Backend::call(const char* name, auto&&... args) {
  return py::guarded([&] { return object_.attr(name_of(name))(args...); });
}

void Backend::database_maitenance() { call("database_maitenance"); }

void Backend::set_password(pyb::handle password) {
  py::guarded([&] { pyb::setattr(object_, name_of("password"), password); });
}

void Backend::set_username(pyb::handle username) {
  py::guarded([&] { pyb::setattr(object_, name_of("username"), username); });
}

pyb::object Backend::auto_tse_login(pyb::handle ip_client, pyb::handle computer) {
  return call("auto_tse_login", ip_client, computer);
}

pyb::object Backend::ResolveComputer(pyb::handle id) { return call("ResolveComputer", id); }

pyb::object Backend::userid() { return attribute("userid"); }

pyb::object Backend::BuildConnectionMatched(pyb::handle id, pyb::handle userid,
                                            pyb::handle user, pyb::handle password) {
  return call("BuildConnectionMatched", id, userid, user, password);
}

pyb::object Backend::UserExists(pyb::handle user, pyb::handle ip_client) {
  return call("UserExists", user, ip_client);
}

pyb::object Backend::check_rules(pyb::handle user, pyb::handle password,
                                 pyb::handle ip_client) {
  return call("check_rules", user, password, ip_client);
}

pyb::object Backend::BuildSelector(pyb::handle rules) { return call("BuildSelector", rules); }

pyb::object Backend::UnderstandSelector(pyb::handle device, pyb::handle selector,
                                        pyb::handle magicask) {
  return call("UnderstandSelector", device, selector, magicask);
}

pyb::object Backend::attribute(const char* name) {
  return py::guarded([&] { return pyb::getattr(object_, name_of(name)); });
}

pyb::object Backend::BuildConnection(pyb::handle ruleid, pyb::handle targetid,
                                     pyb::handle userid, pyb::handle computer,
                                     pyb::handle is_ad) {
  return call("BuildConnection", ruleid, targetid, userid, computer, is_ad);
}

pyb::object Backend::session_check(
    const std::shared_ptr<channel::AuthentifierSharedData>& shared) {
  return py::guarded([&] {
    // One interpreter object for the store, made at the first check and kept:
    // the back end gets the same object every round.
    if (!store_object_) store_object_ = pyb::cast(shared);
    return object_.attr(name_of("session_check"))(store_object_);
  });
}

}  // namespace rizizuze::backend
