#include "session/passthrough.h"

#include <Python.h>
#include <signal.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "backend/interpreter.h"
#include "base/errors.h"
#include "base/log_text.h"
#include "base/py_error.h"
#include "channel/posix_io.h"
#include "channel/pretty.h"
#include "log/log.h"
#include "session/computer_login.h"

namespace rizizuze::session {
namespace pyb = pybind11;

namespace {

using Point = ACLPassthrough::RefusalPoint;

// How long the keep-alive loop waits for the proxy before it gives up.
constexpr int kKeepAliveWaitMs = 60 * 1000;

// The result of a back-end check that ends the session.
constexpr long kEndSession = 999;

// A value as a log line shows it; a text that has no UTF-8 form does not
// end the session.
std::string text(pyb::handle value) { return py::log_text(value); }

std::string number(Point point) { return std::to_string(ACLPassthrough::get_linenumber(point)); }

// The report of the error being handled, whatever its kind.
std::string current_report() {
  try {
    throw;
  } catch (const std::exception& e) {
    return report_of(e);
  } catch (...) {
    return "unknown error";
  }
}

// Takes value apart into exactly three items, as an unpacking assignment
// would: any iterable of three, an error for fewer, more or no iterable.
void unpack3(pyb::handle value, pyb::object& a, pyb::object& b, pyb::object& c) {
  py::guarded([&] {
    pyb::object items[3];
    std::size_t count = 0;
    for (pyb::handle item : pyb::iter(value)) {
      if (count == 3) {
        throw BackendError("ValueError", "too many values to unpack (expected 3)", {});
      }
      items[count++] = pyb::reinterpret_borrow<pyb::object>(item);
    }
    if (count < 3) {
      throw BackendError("ValueError",
                         "not enough values to unpack (expected 3, got " +
                             std::to_string(count) + ")",
                         {});
    }
    a = std::move(items[0]);
    b = std::move(items[1]);
    c = std::move(items[2]);
  });
}

bool is_text_true(pyb::handle value) {
  return PyUnicode_Check(value.ptr()) &&
         PyUnicode_CompareWithASCIIString(value.ptr(), "True") == 0;
}

// The session that SIGUSR1 closes, one per process. The handler stays
// installed until the process exits, so it must outlive the session object,
// which the child destroys before its exit work: a late signal then only
// logs, as the connection is already closed.
ACLPassthrough* g_armed_session = nullptr;

void on_sigusr1(int signum, pyb::handle frame) {
  if (g_armed_session != nullptr) {
    g_armed_session->kill_handler(signum, frame);
  } else if (signum == SIGUSR1) {
    log::line("[INFO]: Closing a connection");
  }
}

// The interpreter object of the SIGUSR1 handler, made once in the server.
PyObject* g_sigusr1_handler = nullptr;

}  // namespace

void ACLPassthrough::prepare_signal_handler() {
  if (g_sigusr1_handler == nullptr) {
    g_sigusr1_handler = pyb::cpp_function(&on_sigusr1).release().ptr();
  }
}

// The working values of start(), shared by its three phases.
struct ACLPassthrough::WorkingValues {
  pyb::object UserName;
  pyb::object Password;
  pyb::object ip_client;
  pyb::object ComputerName = pyb::str("");
  pyb::object target_host = pyb::str("");
  pyb::object target_device = pyb::str("");
  pyb::object target_port = pyb::int_(0);
  pyb::object AuthorizeTSElogin = pyb::int_(0);
  pyb::object command = pyb::int_(0);
  pyb::object isAD = pyb::int_(0);
  pyb::object selected_device;
  pyb::object ruleid;
  pyb::object targetid;
};

ACLPassthrough::ACLPassthrough(UniqueFd conn, PeerAddress addr)
    : proxy_conx_(std::move(conn)),
      addr_(std::move(addr)),
      shared_(std::make_shared<channel::AuthentifierSharedData>(proxy_conx_)),
      VorlixAuth_(DEBUG),
      AllowAuthenticateScreen_(backend::GET_INFO_INT("AllowAuthenticateScreen")),
      RDPRejectErrors_(backend::GET_INFO_INT("RDPRejectErrors")) {
  if (addr_.size() > 2) {
    log::line("[INFO]: ACLPassthrough receive connection from [" + addr_.text() + "]");
  }
}

ACLPassthrough::~ACLPassthrough() {
  if (g_armed_session == this) g_armed_session = nullptr;
}

channel::StatusPair ACLPassthrough::interactive_target(pyb::dict& data_to_send) {
  if (DEBUG) {
    log::line("[DEBUG]: ACLPassthrough::interactive_target [" +
              channel::pretty::one_line(data_to_send) + "]");
  }
  py::guarded([&] { data_to_send["module"] = "interactive_target"; });
  shared_->send_data(data_to_send);
  channel::StatusPair status = shared_->receive_data();
  if (!is_text_true(shared_->get("display_message"))) {
    return {false, "Connection closed by client"};
  }
  return status;
}

void ACLPassthrough::receive_data() {
  channel::StatusPair status = shared_->receive_data();
  if (DEBUG) {
    log::line(std::string("[DEBUG]: ACLPassthrough::receive_data [") +
              (status.ok ? "True" : "False") + "] (" + status.error + ")");
  }
  if (!status.ok) throw Error(status.error);
}

void ACLPassthrough::send_error_user(std::string_view text) {
  if (py::equals_int(RDPRejectErrors_, 0)) {
    // The key name itself stands in the password field: the screen only shows
    // the message and must not carry a credential.
    pyb::dict message = py::guarded([&] {
      pyb::dict d;
      d["target_password"] = "password";
      d["target_host"] = "";
      d["target_login"] = pyb::str(text.data(), text.size());
      d["display_message"] = 1;
      return d;
    });
    interactive_target(message);
  }
  shared_->send_data(py::guarded([] {
    pyb::dict close;
    close["module"] = "close";
    return close;
  }));
}

void ACLPassthrough::selector_target(pyb::handle data_to_send) {
  pyb::dict request = py::guarded([&] {
    pyb::dict d;
    d["module"] = "selector";
    d["selector"] = "1";
    d["login"] = shared_->get("target_login");
    return d;
  });
  shared_->send_data(request);
  receive_data();
  shared_->send_data(data_to_send);
  receive_data();
  if (!shared_->is_asked("proto_dest")) return;

  // The proxy's choice comes back as "device:account" in login; a third
  // part, if any, is dropped.
  pyb::object login = shared_->get("login");
  if (!PyUnicode_Check(login.ptr())) {
    throw Error("the selected login is not a text: " + py::log_repr(login));
  }
  std::string choice = py::text_form(login);
  std::size_t first = choice.find(':');
  if (first == std::string::npos) {
    throw Error("the selected login names no account after ':': " + py::log_repr(login));
  }
  std::size_t second = choice.find(':', first + 1);
  std::string device = choice.substr(0, first);
  std::string account = second == std::string::npos
                            ? choice.substr(first + 1)
                            : choice.substr(first + 1, second - first - 1);
  py::guarded([&] {
    pyb::dict& store = shared_->shared();
    pyb::str device_text(device);
    store["target_login"] = pyb::str(account);
    store["target_host"] = device_text;
    store["target_device"] = device_text;
    store["real_target_device"] = device_text;
  });
}

pyb::object ACLPassthrough::ensureUtf(pyb::handle s, const char* encoding) {
  if (!PyBytes_Check(s.ptr())) return pyb::reinterpret_borrow<pyb::object>(s);
  PyObject* decoded = PyUnicode_Decode(PyBytes_AS_STRING(s.ptr()), PyBytes_GET_SIZE(s.ptr()),
                                       encoding, "ignore");
  if (decoded == nullptr) py::throw_current();
  return pyb::reinterpret_steal<pyb::object>(decoded);
}

ACLPassthrough::Outcome ACLPassthrough::start() {
  WorkingValues c;
  if (check_credentials(c) == Phase::kRefused) return Outcome::kRefused;
  if (select_target(c) == Phase::kRefused) return Outcome::kRefused;
  watch_session(c);
  return Outcome::kDone;
}

// The first packet, the credentials line and, for a login "user/computer",
// the back end's checks of that computer.
ACLPassthrough::Phase ACLPassthrough::check_credentials(WorkingValues& c) {
  shared_->receive_data();
  c.UserName = shared_->get("login");
  c.Password = shared_->get("password");
  if (channel::is_magicask(c.Password)) c.Password = pyb::str("");
  c.ip_client = shared_->get("ip_client");
  // A first packet without a password leaves none here, and taking its
  // length fails: the session ends before anything is logged or sent.
  std::size_t password_len = py::length(c.Password);
  VorlixAuth_.set_password(c.Password);
  log::line("[INFO]: Connection from [" + text(c.ip_client) + "] Username [" + text(c.UserName) +
            "] and a password of " + std::to_string(password_len) + " characters (Debug=" +
            (DEBUG ? "True" : "False") + ")");

  // The parts go back to the back end and to the proxy: strict UTF-8.
  std::string login = py::text_form(c.UserName);
  std::optional<ComputerLogin> split = split_computer_login(login);
  if (!split) return Phase::kGoOn;
  if (DEBUG) log::line("[INFO]: " + login + " OK matches regex pattern");
  c.ComputerName = pyb::str(split->computer);
  c.UserName = pyb::str(split->user);

  if (password_len == 0) {
    log::line("[ERROR]: Connection from [" + text(c.ip_client) + "] Username [" + split->user +
              "] No password entered");
    send_error_user("Error ID " + number(Point::kComputerLoginWithoutPassword) +
                    ", No password entered for " + split->user + " [" + split->computer +
                    "] in your TSE client");
    return Phase::kRefused;
  }
  VorlixAuth_.set_password(c.Password);
  VorlixAuth_.set_username(c.UserName);

  // Every error of the back end here refuses the user, interrupts included.
  try {
    c.AuthorizeTSElogin = VorlixAuth_.auto_tse_login(c.ip_client, c.ComputerName);
  } catch (...) {
    log::line("[FATAL]: " + current_report());
    send_error_user("Internal Error ID " + number(Point::kComputerLoginFailed) +
                    ", please contact your Administrator");
    return Phase::kRefused;
  }
  if (py::equals_int(c.AuthorizeTSElogin, 0)) {
    send_error_user("Error ID " + number(Point::kComputerLoginNotAuthorized) +
                    ", Your are not authorized to use this method");
    return Phase::kRefused;
  }

  unpack3(VorlixAuth_.ResolveComputer(c.AuthorizeTSElogin), c.target_host, c.target_device,
          c.target_port);
  if (py::is_none(c.target_host)) {
    log::line("[FATAL]: Unable to resolve computer " + split->computer + " id=[" +
              text(c.AuthorizeTSElogin) + "]");
    send_error_user("Error ID " + number(Point::kComputerUnresolved) + ", Computer " +
                    split->computer + " is not authorized to use this method");
    return Phase::kRefused;
  }
  log::line("[INFO]: Connection transfered from " + split->user + "@" + text(c.ip_client) +
            " to " + split->computer + " (" + text(c.target_host) + "|" + text(c.target_device) +
            ":" + text(c.target_port) + ")");

  pyb::object kv;
  try {
    pyb::object userid = VorlixAuth_.userid();
    kv = VorlixAuth_.BuildConnectionMatched(c.AuthorizeTSElogin, userid, c.UserName, c.Password);
  } catch (...) {
    log::line("[ERROR]: " + current_report());
    send_error_user("Internal Error ID " + number(Point::kConnectionMatchFailed) +
                    ", please contact your Administrator");
    return Phase::kRefused;
  }
  // This refusal closes the proxy's side but lets the dialogue go on.
  if (py::length(kv) == 0) {
    log::line("[ERROR]: Permission denied: No rule for " + split->user + " [" +
              text(c.target_host) + "]");
    send_error_user("Error ID " + number(Point::kNoConnectionMatched) + ", Permission denied");
  }
  return Phase::kGoOn;
}

// The login screen for an empty password, the user's rules, and the selector
// rounds until the back end accepts a target.
ACLPassthrough::Phase ACLPassthrough::select_target(WorkingValues& c) {
  if (py::length(c.Password) == 0) {
    if (py::equals_int(AllowAuthenticateScreen_, 0)) {
      send_error_user("Error ID " + number(Point::kScreenNotAllowed) +
                      ", Please prepare credentials before connecting");
      return Phase::kRefused;
    }
    // A login of 0 or 1 characters is not worth asking the back end about:
    // the screen asks the user for it instead.
    if (py::length(c.UserName) > 1) {
      if (!py::truth(VorlixAuth_.UserExists(c.UserName, c.ip_client))) {
        if (DEBUG) log::line("[DEBUG]: Closing connection because UserExists() return false");
        send_error_user("Error ID " + number(Point::kUnknownUser) + ", non-existent user");
        return Phase::kRefused;
      }
    } else {
      c.UserName = channel::magicask();
    }
    pyb::dict interactive_data = py::guarded([&] {
      pyb::dict d;
      d["target_password"] = shared_->get("password", channel::magicask());
      d["target_login"] = c.UserName;
      d["target_device"] = c.ip_client;
      d["target_host"] = c.ip_client;
      return d;
    });
    interactive_target(interactive_data);
    if (DEBUG) {
      log::line("[DEBUG]: " + text(c.UserName) + " New password given after interactive_target");
      log::line("[DEBUG]: " + text(c.UserName) + " Device after interactive_target [" +
                text(c.target_device) + "]");
    }
    // The screen's answer carries what the user typed under the proxy's own
    // credential keys, as its first packet did: the password under
    // "password" (still asked means none was typed) and the login under
    // "login". The login is taken again too, so that a login the screen had
    // to ask for, or one the user changed there, is the one checked next.
    c.Password = shared_->get("password", channel::magicask());
    if (channel::is_magicask(c.Password)) c.Password = pyb::str("");
    c.UserName = shared_->get("login");
  }

  if (py::length(c.Password) == 0) {
    if (DEBUG) {
      log::line("[DEBUG]: " + text(c.UserName) + " [" + text(c.target_device) +
                "] no password typed.");
    }
    send_error_user("Error ID " + number(Point::kNoPasswordTyped) + ", no password typed");
    return Phase::kRefused;
  }

  // Every error of the rules step refuses the user, interrupts included, and
  // so does a failure of the "no rule" refusal itself.
  pyb::object zRules;
  try {
    zRules = VorlixAuth_.check_rules(c.UserName, c.Password, c.ip_client);
    if (py::length(zRules) == 0) {
      log::line("[ERROR]: ERROR " + number(Point::kNoRuleLogged) +
                " Permission denied: No rule for " + text(c.UserName) + " [" +
                text(c.target_host) + "]");
      send_error_user("Error ID " + number(Point::kNoRule) + ", Permission denied");
    }
  } catch (...) {
    log::line("[ERROR]: <<<<" + current_report() + ">>>>");
    send_error_user("Error ID " + number(Point::kRulesFailed) + ", Internal Error");
    return Phase::kRefused;
  }

  pyb::object selector_data = VorlixAuth_.BuildSelector(zRules);
  selector_target(selector_data);
  for (;;) {
    c.selected_device = shared_->get("target_login");
    pyb::object selector = shared_->get("selector");
    pyb::object selected_module = shared_->get("module");
    if (DEBUG) {
      log::line("[DEBUG]: selected_device: [" + text(c.selected_device) + "] selector: [" +
                text(selector) + "] module [" + text(selected_module) + "]");
    }
    if (py::truth(VorlixAuth_.UnderstandSelector(c.selected_device, selector,
                                                 channel::magicask()))) {
      break;
    }
    if (DEBUG) log::line("[DEBUG]: Resend again the list of computers");
    selector_target(selector_data);
  }

  c.ruleid = VorlixAuth_.attribute("unserstand_ruleid");
  c.targetid = VorlixAuth_.attribute("unserstand_targetid");
  c.isAD = VorlixAuth_.attribute("unserstand_isAD");
  if (py::length(VorlixAuth_.attribute("unserstand_computername")) > 0) {
    c.ComputerName = VorlixAuth_.attribute("unserstand_computername");
  }
  return Phase::kGoOn;
}

// The target's connection data, then the keep-alive loop until the session
// ends, then the close.
void ACLPassthrough::watch_session(WorkingValues& c) {
  if (DEBUG) {
    log::line("[DEBUG]: USER SELECT " + text(c.UserName) + " Selected <" +
              text(c.selected_device) + "> rule." + text(c.ruleid) + " target." +
              text(c.targetid));
  }
  pyb::object userid = VorlixAuth_.userid();
  pyb::object kv =
      VorlixAuth_.BuildConnection(c.ruleid, c.targetid, userid, c.ComputerName, c.isAD);
  // The connection data goes out twice, before and after the kill signal is
  // armed; the proxy takes the same packet both times.
  shared_->send_data(kv);
  g_armed_session = this;
  prepare_signal_handler();
  backend::install_sigusr1(pyb::reinterpret_borrow<pyb::object>(g_sigusr1_handler));

  // Only ordinary errors (Error and its kinds) end the loop through the close
  // path; an interrupt or an exit request leaves the session at once.
  try {
    shared_->send_data(kv);
    const std::string waiting =
        "[INFO]: " + text(c.UserName) + " [" + text(c.target_host) + "] Waiting on proxy";
    for (;;) {
      log::line(waiting);
      bool readable;
      try {
        readable = io::wait_readable(proxy_conx_, kKeepAliveWaitMs);
      } catch (const Error& e) {
        if (DEBUG) {
          log::line(std::string("[ERROR]: exception: '") + e.what() + "'");
          log::line(e.report());
        }
        throw;
      }
      if (!readable) {
        log::line("[ERROR]: ID 339 Missing Keepalive [break connection]");
        break;
      }
      shared_->receive_data();
      // A failing check is reported and ignored, whatever it raised; the last
      // result that did come back stays in force.
      try {
        c.command = VorlixAuth_.session_check(shared_);
      } catch (...) {
        log::line("[ERROR]: * * * * * VorlixAuth.session_check Fatal error * * * * *");
        log::line(current_report());
      }
      if (py::equals_int(c.command, kEndSession)) {
        proxy_conx_.close();
        break;
      }
      if (shared_->is_asked("keepalive")) {
        shared_->send_data(py::guarded([] {
          pyb::dict answer;
          answer["keepalive"] = "True";
          return answer;
        }));
      }
    }
    log::line("[INFO]: End Of Keep Alive");
  } catch (const AuthentifierSocketClosed& e) {
    if (DEBUG) {
      log::line("[INFO]: 383 Connection terminated by client");
      log::line("[DEBUG]: <<<<" + e.report() + ">>>>");
    }
  } catch (const Error&) {
    if (DEBUG) log::line("[INFO]: Connection terminated by client");
  }

  // Closing an already closed connection (after 999 or the kill) does
  // nothing. A close that fails (the back end may have closed the
  // descriptor under the socket object) ends the close path early.
  try {
    log::line("[INFO]: Close connection ...");
    proxy_conx_.close();
    log::line("[INFO]: Close connection done.");
  } catch (const SocketError& e) {
    if (DEBUG) {
      log::line("[DEBUG]: Close connection: Exception");
      log::line("[DEBUG]: 398 <<<<" + e.report() + ">>>>");
    }
  }
}

void ACLPassthrough::kill_handler(int signum, pyb::handle /*frame*/) {
  if (signum == SIGUSR1) kill();
}

void ACLPassthrough::kill() {
  try {
    log::line("[INFO]: Closing a connection");
    proxy_conx_.close();
  } catch (const Error& e) {
    if (DEBUG) log::line("[DEBUG]:<<<<" + e.report() + ">>>>");
  }
}

}  // namespace rizizuze::session
