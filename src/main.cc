// rizizuze-auth: start-up of the authenticator process.
//
// Starts the embedded interpreter, loads the back end, reads the debug
// setting once and runs the server. Every exit status travels back here, in
// the server and in a child alike: once everything the server and the session
// held is released, the interpreter's orderly shutdown ends the process with
// that status, as a plain Python process ends.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <pybind11/embed.h>

#include "backend/backend.h"
#include "backend/interpreter.h"
#include "base/errors.h"
#include "base/py_error.h"
#include "channel/connection.h"
#include "channel/pretty.h"
#include "channel/shared_data.h"
#include "log/log.h"
#include "service/server.h"

namespace {

namespace pyb = pybind11;
using namespace rizizuze;

void print_report(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
}

// Start-up after the interpreter: the back end, the debug flag, the
// process-wide signal set-up, then the server. Returns the exit status.
int run() {
  try {
    backend::load();
    backend::register_bindings();
    channel::prepare_magicask();
    channel::Connection::prepare();
    pyb::object debug_setting = backend::GET_INFO_INT("IsRIZIzuzeAuthDebug");
    DEBUG = py::equals_int(debug_setting, 1);
    if (DEBUG) channel::pretty::prepare();
    backend::install_signal_wakeup();
    return service::standalone();
  } catch (const ExitRequest& e) {
    if (!e.message().empty()) print_report(e.message());
    return e.code();
  } catch (const Interrupted& e) {
    print_report(e.report());
    return 1;
  } catch (const std::exception& e) {
    print_report(report_of(e));
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The command line is the interpreter's argument list, never its options.
  config.parse_argv = 0;
  config.install_signal_handlers = 1;
  std::optional<pyb::scoped_interpreter> interpreter;
  try {
    interpreter.emplace(&config, argc, argv, false);
  } catch (const std::exception& e) {
    print_report(e.what());
    return 1;
  }
  int status = run();
  // The shutdown waits for the back end's threads, runs its exit handlers and
  // releases its modules and objects. A child ends inside it with status once
  // that is done (backend::end_child_in_shutdown); the server goes through
  // the whole of it.
  if (service::in_child()) backend::end_child_in_shutdown(status);
  interpreter.reset();
  return status;
}
