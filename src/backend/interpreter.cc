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

// Functions the children call, looked up once in the server: an import or a
// module attribute lookup in a child runs the import machinery and copies
// the pages it touches into every session.
struct Prefetched {
  PyObject* set_wakeup_fd = nullptr;
  PyObject* signal = nullptr;
  PyObject* run_exitfuncs = nullptr;
};
Prefetched g_prefetched;

PyObject* prefetch(const char* module, const char* name) {
  return py::guarded([&] {
    pyb::object function = pyb::module_::import(module).attr(name);
    return function.release().ptr();
  });
}

void prefetch_all() {
  if (g_prefetched.signal != nullptr) return;
  g_prefetched.set_wakeup_fd = prefetch("_signal", "set_wakeup_fd");
  g_prefetched.signal = prefetch("_signal", "signal");
  g_prefetched.run_exitfuncs = prefetch("atexit", "_run_exitfuncs");
}

// Runs the interpreter's pending signal handlers: SIGINT's default handler
// raises KeyboardInterrupt, the session's SIGUSR1 handler runs its kill.
void run_interpreter_signals() {
  if (PyErr_CheckSignals() < 0) py::throw_current();
}

}  // namespace

void install_signal_wakeup() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) throw posix_error("pipe2", errno);
  if (g_wakeup_read >= 0) {
    // A child must not share the server's pipe: a signal to one process
    // would wake all of them. The new pipe takes the inherited numbers, so
    // the interpreter, which knows the write end by its number, needs no
    // call (and no page of its heap is touched for it).
    if (::dup3(fds[0], g_wakeup_read, O_CLOEXEC) < 0 ||
        ::dup3(fds[1], g_wakeup_write, O_CLOEXEC) < 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      throw posix_error("dup3", err);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  g_wakeup_read = fds[0];
  g_wakeup_write = fds[1];
  prefetch_all();
  // The interpreter's signal handler writes one byte per signal there; a
  // full pipe only means a wake-up is already pending.
  py::guarded([] {
    pyb::handle(g_prefetched.set_wakeup_fd)(g_wakeup_write,
                                            pyb::arg("warn_on_full_buffer") = false);
  });
  io::set_wakeup_fd(g_wakeup_read);
  io::set_signal_hook(&run_interpreter_signals);
}

void install_sigusr1(pyb::object handler) {
  prefetch_all();
  py::guarded([&] { pyb::handle(g_prefetched.signal)(SIGUSR1, handler); });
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
    prefetch_all();
    pyb::handle(g_prefetched.run_exitfuncs)();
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
