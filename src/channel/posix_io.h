// Every blocking system call of the server goes through here.
//
// Each wait polls the watched descriptors together with the signal wake-up
// pipe. While a call blocks, the interpreter's lock is released (through the
// hooks installed here), as the interpreter's own socket calls do, so that
// threads of the back end run meanwhile; it is taken back before the signal
// work or anything else that touches an interpreter object. When a signal arrives (EINTR, or a byte on the wake-up pipe) the
// pending-signal hook runs first (it may throw, as SIGINT's interrupt error
// does, or close a descriptor, as the session's kill does), and the call then
// resumes; a timed wait resumes with the time it has left. A descriptor that
// is closed meanwhile makes the call fail with EBADF. Every failure is a
// SocketError named after the call.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <array>
#include <span>

#include "channel/unique_fd.h"

namespace rizizuze::io {

// The hook that runs pending signal work; installed once by start-up.
using SignalHook = void (*)();
void set_signal_hook(SignalHook hook);

// Runs the pending-signal hook now (no-op when none is installed).
void run_pending_signals();

// The read end of the signal wake-up pipe, polled beside every wait of the
// calling thread (the one that runs the signal work); -1 for none. Waits on
// other threads leave it alone, so that they never take a wake-up meant for
// it. The pipe belongs to the caller.
void set_wakeup_fd(int fd);

// Releases the interpreter's lock around a blocking system call and takes it
// back after: release() returns what reacquire() needs. Installed once by
// start-up; without them the lock is never touched. Nothing between the two
// allocates or touches an interpreter object.
struct LockHooks {
  void* (*release)() = nullptr;
  void (*reacquire)(void* state) = nullptr;
};
void set_lock_hooks(LockHooks hooks);

// Waits until fd is readable or timeout_ms has passed (-1: no limit).
// Returns true when readable (end of stream and errors count as readable).
// Throws SocketError("poll", ...) on failure, EBADF when fd is closed.
bool wait_readable(const Descriptor& fd, int timeout_ms);

// The most descriptors one wait watches (besides the wake-up pipe).
inline constexpr std::size_t kMaxWaited = 8;

// The indexes of the ready descriptors of one wait, in the order given. Held
// in place: the server waits between forks, and anything it allocates or
// writes then is copied into every child that shares the page.
struct ReadySet {
  std::array<std::size_t, kMaxWaited> index{};
  std::size_t count = 0;
  const std::size_t* begin() const { return index.data(); }
  const std::size_t* end() const { return index.data() + count; }
  bool empty() const { return count == 0; }
};

// Waits until any of fds is readable or timeout_ms has passed; returns the
// indexes of the readable ones (empty after a time-out).
// Requires: fds.size() <= kMaxWaited.
ReadySet wait_any_readable(std::span<const Descriptor* const> fds, int timeout_ms);

// One read of at most n bytes, blocking until some data, end of stream or
// failure. Returns the byte count, 0 at end of stream. Throws SocketError("recv").
std::size_t recv_some(const Descriptor& fd, void* buf, std::size_t n);

// Writes all n bytes, continuing after partial writes; blocks as long as the
// peer takes. more: the caller writes more bytes right after these, so a TCP
// connection may hold them back to send both in one segment (MSG_MORE; other
// sockets ignore it). Throws SocketError("send"), EPIPE when the peer has gone.
void send_all(const Descriptor& fd, const void* buf, std::size_t n, bool more = false);

// Accepts one connection from a listener; the new descriptor is close-on-exec.
// The peer address is written to addr and its length to addr_len.
// Throws SocketError("accept").
UniqueFd accept_one(const Descriptor& listener, sockaddr_storage* addr, socklen_t* addr_len);

}  // namespace rizizuze::io
