#include "channel/posix_io.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/errors.h"

namespace rizizuze::io {
namespace {

SignalHook g_hook = nullptr;
int g_wakeup_fd = -1;
pthread_t g_wakeup_thread{};
LockHooks g_lock;

// The wake-up pipe if the calling thread is the one that runs signal work.
int wakeup_fd_here() {
  if (g_wakeup_fd < 0 || !pthread_equal(pthread_self(), g_wakeup_thread)) return -1;
  return g_wakeup_fd;
}

// The interpreter's lock released for the life of the object, for one
// blocking system call.
class LockReleased {
 public:
  LockReleased() : state_(g_lock.release != nullptr ? g_lock.release() : nullptr) {}
  // errno is the system call's, whatever taking the lock back does to it.
  ~LockReleased() {
    const int saved = errno;
    if (g_lock.reacquire != nullptr) g_lock.reacquire(state_);
    errno = saved;
  }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  void* state_;
};

int poll_unlocked(pollfd* fds, std::size_t count, int wait_ms) {
  LockReleased unlocked;
  return ::poll(fds, count, wait_ms);
}

std::int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void drain_wakeup(int fd) {
  char sink[64];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

// The wait all other calls build on. events: POLLIN or POLLOUT. Returns the
// indexes of the ready descriptors; empty after the time-out.
ReadySet wait_for(std::span<const Descriptor* const> fds, short events, int timeout_ms,
                  const char* call) {
  if (fds.size() > kMaxWaited) throw posix_error(call, EINVAL);
  const int wakeup_fd = wakeup_fd_here();
  const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  std::array<pollfd, kMaxWaited + 1> polled{};
  for (;;) {
    // Pending signal work runs before every attempt: a SIGINT that arrived
    // since the last check is raised here instead of after the wait.
    run_pending_signals();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const int fd = fds[i]->get();
      if (fd < 0) throw posix_error(call, EBADF);
      polled[i] = pollfd{fd, events, 0};
    }
    std::size_t count = fds.size();
    if (wakeup_fd >= 0) polled[count++] = pollfd{wakeup_fd, POLLIN, 0};

    int wait_ms = -1;
    if (deadline >= 0) {
      std::int64_t left = deadline - now_ms();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    int n = poll_unlocked(polled.data(), count, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw posix_error(call, errno);
    }
    if (wakeup_fd >= 0 && polled[fds.size()].revents != 0) {
      // A signal arrived: run its work first, then look at the descriptors
      // again (the work may have closed one of them).
      drain_wakeup(wakeup_fd);
      continue;
    }
    ReadySet ready;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (polled[i].revents & POLLNVAL) throw posix_error(call, EBADF);
      if (polled[i].revents != 0) ready.index[ready.count++] = i;
    }
    if (!ready.empty() || (deadline >= 0 && now_ms() >= deadline)) return ready;
  }
}

}  // namespace

void set_signal_hook(SignalHook hook) { g_hook = hook; }

void run_pending_signals() {
  if (g_hook != nullptr) g_hook();
}

void set_wakeup_fd(int fd) {
  g_wakeup_fd = fd;
  g_wakeup_thread = pthread_self();
}

void set_lock_hooks(LockHooks hooks) { g_lock = hooks; }

bool wait_readable(const Descriptor& fd, int timeout_ms) {
  const Descriptor* one[] = {&fd};
  return !wait_for(one, POLLIN, timeout_ms, "poll").empty();
}

ReadySet wait_any_readable(std::span<const Descriptor* const> fds, int timeout_ms) {
  return wait_for(fds, POLLIN, timeout_ms, "poll");
}

std::size_t recv_some(const Descriptor& fd, void* buf, std::size_t n) {
  const Descriptor* one[] = {&fd};
  for (;;) {
    run_pending_signals();
    const int number = fd.get();
    if (number < 0) throw posix_error("recv", EBADF);
    // Try first without blocking: the common case needs one system call, and
    // a signal landing after the check above still wakes the poll below.
    ssize_t got = ::recv(number, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw posix_error("recv", errno);
    try {
      wait_for(one, POLLIN, -1, "recv");
    } catch (const SocketError& e) {
      throw posix_error("recv", e.code());
    }
  }
}

void send_all(const Descriptor& fd, const void* buf, std::size_t n, bool more) {
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  const Descriptor* one[] = {&fd};
  const char* p = static_cast<const char*>(buf);
  for (;;) {
    run_pending_signals();
    const int number = fd.get();
    if (number < 0) throw posix_error("send", EBADF);
    if (n == 0) return;
    ssize_t put = ::send(number, p, n, flags);
    if (put >= 0) {
      p += put;
      n -= static_cast<std::size_t>(put);
      if (n == 0) return;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw posix_error("send", errno);
    wait_for(one, POLLOUT, -1, "send");
  }
}

UniqueFd accept_one(const Descriptor& listener, sockaddr_storage* addr, socklen_t* addr_len) {
  for (;;) {
    run_pending_signals();
    const int number = listener.get();
    if (number < 0) throw posix_error("accept", EBADF);
    *addr_len = sizeof(sockaddr_storage);
    int fd;
    {
      // The listener is blocking: another process may have taken the
      // connection that the wait saw.
      LockReleased unlocked;
      fd = ::accept4(number, reinterpret_cast<sockaddr*>(addr), addr_len, SOCK_CLOEXEC);
    }
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    throw posix_error("accept", errno);
  }
}

}  // namespace rizizuze::io
