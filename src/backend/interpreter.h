// The embedded interpreter's process-level duties: signals, fork and exit.
//
// Signal work (SIGINT's interrupt error, the session's SIGUSR1 handler) runs
// through the interpreter's own handlers; posix_io polls the wake-up pipe set
// up here and calls PyErr_CheckSignals through the hook installed here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace rizizuze::backend {

// Makes the signal wake-up pipe, hands it to the interpreter and to posix_io,
// and installs the pending-signal hook. Called at start-up and again in each
// child, which must not share the server's pipe.
void install_signal_wakeup();

// Installs handler (a callable taking signum and frame) for SIGUSR1 through
// the interpreter's signal module.
void install_sigusr1(pybind11::object handler);

// Called once before the accept loop: moves every object the interpreter
// holds out of the collector's reach, so that children do not copy the
// pages holding them. The collections of a child's end then go through the
// child's own objects only: about 3.5 ms of CPU saved per session.
void freeze_heap();

// The interpreter's side of fork(2): before_fork takes its locks so that
// the child finds them free; after_fork_parent releases them (errno kept);
// after_fork_child makes the calling thread the interpreter's only one and
// runs the back end's at-fork callbacks.
void before_fork();
void after_fork_parent();
void after_fork_child();

// Called in a child just before main finalizes the interpreter: has the
// finalization end the process with exit(status) once what the back end can
// see of it is done. The back end's non-daemon threads have ended and its
// exit handlers have run; then, at the finalization's first collection, its
// modules are released with the objects they held (files flushed and
// closed, finalizers run, cycles collected) and the standard streams
// flushed. The standard library's modules and the interpreter's own memory
// are left: releasing them shows nowhere but would copy most of the heap
// shared with the server into the child. With the collector disabled, the
// interpreter's own wipe of every module runs instead and the process ends
// when it starts to clear its own state; when a back-end audit hook refuses
// that hook too, the whole finalization runs and main returns status.
void end_child_in_shutdown(int status);

}  // namespace rizizuze::backend
