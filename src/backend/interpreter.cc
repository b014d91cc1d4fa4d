#include "backend/interpreter.h"

#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "channel/posix_io.h"
#include "base/py_error.h"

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
}

// The interpreter's lock around a blocking call, as its own socket calls
// take it: released before the call, taken back after.
void* release_lock() { return PyEval_SaveThread(); }
void reacquire_lock(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }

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
  io::set_lock_hooks({&release_lock, &reacquire_lock});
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

void before_fork() { PyOS_BeforeFork(); }

void after_fork_parent() {
  const int saved = errno;
  PyOS_AfterFork_Parent();
  errno = saved;
}

void after_fork_child() { PyOS_AfterFork_Child(); }

namespace {

int g_child_status = 0;

// The finalization raises this event once for the main interpreter, when it
// begins to clear the interpreter's own state; everything the back end can
// see of the shutdown has happened before. The hook is added just before the
// finalization starts, so the main interpreter's event can only be that one.
int end_child_hook(const char* event, PyObject* /*args*/, void* /*data*/) {
  if (std::strcmp(event, "cpython.PyInterpreterState_Clear") == 0 &&
      PyInterpreterState_Get() == PyInterpreterState_Main()) {
    // exit, not _exit: the C streams are flushed and the C library's own
    // exit work runs (LeakSanitizer's check in a sanitizer build).
    std::exit(g_child_status);
  }
  return 0;
}

}  // namespace

void end_child_in_shutdown(int status) {
  g_child_status = status;
  // Every module stays alive until the shutdown wipes its globals. A module
  // that only sys.modules holds would otherwise die first, and its globals
  // stay behind unreleased when something else holds them: the server's
  // back-end object that the child keeps (through its class's functions), or
  // a cycle in the heap the server froze, which no collection visits.
  PyObject* kept = PyDict_Values(PyImport_GetModuleDict());  // never released
  if (kept == nullptr) PyErr_Clear();
  // A back-end audit hook may refuse new hooks; the full finalization then
  // runs instead, with the same status.
  if (PySys_AddAuditHook(&end_child_hook, nullptr) < 0) PyErr_Clear();
}

}  // namespace rizizuze::backend
