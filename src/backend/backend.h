// The calls into the product's authorization back end.
//
// The back end is a set of Python modules (rdsproxyclass, unix). load() makes
// their two names GET_INFO_INT and rdsrdp available; Backend wraps one
// back-end object and has one function per operation. Every Python error
// leaves these functions as the server's error kind (base/py_error.h).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

namespace rizizuze::channel {
class AuthentifierSharedData;
}

namespace rizizuze::backend {

// The product's module directory, appended last to the module search path.
inline constexpr char kBackendDir[] = "/usr/share/vorlix-suite/ressources";

// Appends kBackendDir to sys.path, loads rdsproxyclass then unix, and takes
// GET_INFO_INT and rdsrdp from unix when it exports them, else from
// rdsproxyclass. Throws BackendError (and the other kinds) on any failure,
// including a name that neither module exports.
void load();

// GET_INFO_INT(name): the setting's value as the back end returns it.
pybind11::object GET_INFO_INT(std::string_view name);

class Backend {
 public:
  // rdsrdp(debug): makes a back-end object.
  explicit Backend(bool debug);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Gives up the reference without releasing it and takes the object's
  // weakref.finalize callbacks off the exit run, so that a forked child never
  // runs a finalizer of the server's object: it would act on connections the
  // server still uses.
  void abandon() noexcept;

  // Fills the interpreter's attribute cache for this object's class with the
  // operation and attribute names, without calling anything. The server does
  // it on its own object, of the same class as every session's.
  void prewarm();

  void database_maitenance();
  void set_password(pybind11::handle password);
  void set_username(pybind11::handle username);
  pybind11::object auto_tse_login(pybind11::handle ip_client, pybind11::handle computer);
  pybind11::object ResolveComputer(pybind11::handle id);
  pybind11::object userid();
  pybind11::object BuildConnectionMatched(pybind11::handle id, pybind11::handle userid,
                                          pybind11::handle user, pybind11::handle password);
  pybind11::object UserExists(pybind11::handle user, pybind11::handle ip_client);
  pybind11::object check_rules(pybind11::handle user, pybind11::handle password,
                               pybind11::handle ip_client);
  pybind11::object BuildSelector(pybind11::handle rules);
  pybind11::object UnderstandSelector(pybind11::handle device, pybind11::handle selector,
                                      pybind11::handle magicask);
  // Reads one of the unserstand_* attributes by name.
  pybind11::object attribute(const char* name);
  pybind11::object BuildConnection(pybind11::handle ruleid, pybind11::handle targetid,
                                   pybind11::handle userid, pybind11::handle computer,
                                   pybind11::handle is_ad);
  // Hands the connection's store object itself to the back end, which may
  // keep it: the interpreter object shares the store's ownership. Requires:
  // the same store on every call.
  pybind11::object session_check(const std::shared_ptr<channel::AuthentifierSharedData>& shared);

 private:
  pybind11::object call(const char* name, auto&&... args);
  pybind11::object object_;
  pybind11::object store_object_;
};

}  // namespace rizizuze::backend

namespace rizizuze::backend {
// Registers the server's types with the interpreter (the module "rizizuze").
// Called once at start-up, before any store object reaches the back end.
void register_bindings();
}  // namespace rizizuze::backend
