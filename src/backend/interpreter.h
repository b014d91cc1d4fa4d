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
// pages holding them.
void freeze_heap();

// The interpreter's fork protocol around fork(2). Returns fork's result;
// errno is kept on failure.
int fork_process();

// In a child, a block of n bytes from the child's own dense region, or null
// (in the server, or for a large or unserved request). child_release gives a
// block back and returns true when p came from that region.
void* child_allocate(std::size_t n) noexcept;
bool child_release(void* p) noexcept;

// Ends a child: runs the interpreter's exit handlers, flushes its standard
// streams and the C streams, then _exit(status) without a full finalization.
[[noreturn]] void exit_child(int status);

}  // namespace rizizuze::backend
