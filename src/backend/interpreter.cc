#include "backend/interpreter.h"

#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "channel/errors.h"
#include "channel/posix_io.h"
#include "channel/py_error.h"

namespace rizizuze::backend {
namespace pyb = pybind11;

namespace {

int g_wakeup_read = -1;
int g_wakeup_write = -1;

// Runs the interpreter's pending signal handlers: SIGINT's default handler
// raises KeyboardInterrupt, the session's SIGUSR1 handler runs its kill.
void run_interpreter_signals() {
  if (PyErr_CheckSignals() < 0) py::throw_current();
}

}  // namespace

void install_signal_wakeup() {
  // A child must not share the server's pipe: a signal to one process would
  // wake another. Close the inherited ends first.
  if (g_wakeup_read >= 0) ::close(g_wakeup_read);
  if (g_wakeup_write >= 0) ::close(g_wakeup_write);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) throw posix_error("pipe2", errno);
  g_wakeup_read = fds[0];
  g_wakeup_write = fds[1];
  // The interpreter's signal handler writes one byte per signal there; a
  // full pipe only means a wake-up is already pending.
  py::guarded([] {
    pyb::module_::import("_signal").attr("set_wakeup_fd")(g_wakeup_write,
                                                          pyb::arg("warn_on_full_buffer") = false);
  });
  io::set_wakeup_fd(g_wakeup_read);
  io::set_signal_hook(&run_interpreter_signals);
}

void install_sigusr1(pyb::object handler) {
  py::guarded([&] { pyb::module_::import("_signal").attr("signal")(SIGUSR1, handler); });
}

void freeze_heap() {
  py::guarded([] {
    pyb::module_ gc = pyb::module_::import("gc");
    gc.attr("collect")();
    gc.attr("freeze")();
  });
}

int fork_process() {
  PyOS_BeforeFork();
  pid_t pid = ::fork();
  int saved = errno;
  if (pid == 0) {
    PyOS_AfterFork_Child();
  } else {
    PyOS_AfterFork_Parent();
  }
  errno = saved;
  return pid;
}

void exit_child(int status) {
  // What a finalization would do that matters to the outside: the exit
  // handlers registered in the interpreter run and its streams are flushed.
  // Tearing the whole interpreter down in every child would cost far more
  // time and would copy most of the shared heap.
  try {
    pyb::module_::import("atexit").attr("_run_exitfuncs")();
  } catch (pyb::error_already_set& e) {
    e.restore();
    PyErr_Print();
  }
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
    if (result == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(result);
    }
  }
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace rizizuze::backend
