#include "backend/interpreter.h"

#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/py_error.h"
#include "channel/posix_io.h"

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

// True for a module of the back end's: anything but the interpreter's own
// standard library, its builtins and sys, and the server's own module.
bool is_back_end_module(pyb::handle name, pyb::handle stdlib_names) {
  if (!PyUnicode_Check(name.ptr())) return false;
  pyb::str top = pyb::reinterpret_borrow<pyb::str>(name).attr("partition")(".")[pyb::int_(0)];
  if (PySet_Contains(stdlib_names.ptr(), top.ptr()) == 1) return false;
  PyErr_Clear();
  for (const char* own : {"builtins", "sys", "rizizuze"}) {
    if (PyUnicode_CompareWithASCIIString(top.ptr(), own) == 0) return false;
  }
  return true;
}

// What the interpreter's shutdown does to a module's globals: names that
// begin with one underscore become None first, then all others but
// __builtins__. Every object that only the module held is released, its
// finalizer run.
void wipe_globals(pyb::handle module) {
  PyObject* globals = PyModule_Check(module.ptr()) ? PyModule_GetDict(module.ptr()) : nullptr;
  if (globals == nullptr) return;
  for (bool underscored_first : {true, false}) {
    pyb::list names = pyb::reinterpret_steal<pyb::list>(PyDict_Keys(globals));
    for (pyb::handle name : names) {
      if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
      const bool underscore = PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
      const bool dunder = underscore && PyUnicode_GET_LENGTH(name.ptr()) > 1 &&
                          PyUnicode_READ_CHAR(name.ptr(), 1) == '_';
      if (underscored_first && !(underscore && !dunder)) continue;
      if (PyUnicode_CompareWithASCIIString(name.ptr(), "__builtins__") == 0) continue;
      if (PyDict_SetItem(globals, name.ptr(), Py_None) < 0) PyErr_Clear();
    }
  }
}

// The back end's modules, last imported first, as the shutdown takes them.
void wipe_back_end_modules() {
  pyb::object stdlib_names = pyb::module_::import("sys").attr("stdlib_module_names");
  pyb::list modules = pyb::reinterpret_steal<pyb::list>(PyDict_Items(PyImport_GetModuleDict()));
  for (Py_ssize_t i = PyList_GET_SIZE(modules.ptr()) - 1; i >= 0; --i) {
    pyb::handle item = PyList_GET_ITEM(modules.ptr(), i);
    pyb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
    if (is_back_end_module(name, stdlib_names)) wipe_globals(PyTuple_GET_ITEM(item.ptr(), 1));
  }
}

void flush_standard_streams() {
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
}

// sys.is_finalizing, looked up when the child's end begins.
PyObject* g_is_finalizing = nullptr;

// Called by the collector before and after each collection. The shutdown's
// first collection comes after the back end's non-daemon threads have ended
// and its exit handlers have run, and before the interpreter wipes every
// module. At its start the back end's modules are wiped here, so that the
// collection that follows also takes the cycles they leave; at its end the
// standard streams are flushed and the child exits with its status. The
// standard library's modules are left as they are: wiping them releases
// nothing of the back end's (what it leaves there, the logging handlers or
// weakref finalizers, is finished by their own exit handlers), but it would
// write to most of the memory the child shares with the server, which costs
// more than the whole session.
void on_collection(pyb::str phase, pyb::handle /*info*/) {
  PyObject* finalizing = PyObject_CallNoArgs(g_is_finalizing);
  const bool shutting_down = finalizing == Py_True;
  Py_XDECREF(finalizing);
  PyErr_Clear();
  if (!shutting_down) return;
  if (phase.equal(pyb::str("start"))) {
    wipe_back_end_modules();
  } else {
    flush_standard_streams();
    std::exit(g_child_status);
  }
}

}  // namespace

void end_child_in_shutdown(int status) {
  g_child_status = status;
  try {
    pyb::object is_finalizing = pyb::module_::import("sys").attr("is_finalizing");
    g_is_finalizing = is_finalizing.release().ptr();
    pyb::module_::import("gc").attr("callbacks").attr("append")(
        pyb::cpp_function(&on_collection));
  } catch (pyb::error_already_set&) {
    PyErr_Clear();
  }
  // Should the collector not run (the back end may have disabled it), the
  // interpreter wipes every module itself; the hook then ends the child as
  // soon as it starts to clear its own state. Every module stays alive until
  // that wipe: one that only sys.modules holds would otherwise die first and
  // leave its globals unreleased when something else holds them (the
  // server's back-end object, through its class's functions, or a cycle in
  // the heap the server froze, which no collection visits).
  PyObject* kept = PyDict_Values(PyImport_GetModuleDict());  // never released
  if (kept == nullptr) PyErr_Clear();
  // A back-end audit hook may refuse new hooks; the full finalization then
  // runs instead, with the same status.
  if (PySys_AddAuditHook(&end_child_hook, nullptr) < 0) PyErr_Clear();
}

}  // namespace rizizuze::backend
