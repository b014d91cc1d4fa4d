#include "channel/posix_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "channel/channel_test_util.h"

namespace rizizuze::io {
namespace {

using channel::testing::SocketPair;

std::atomic<int> g_hook_calls{0};
void counting_hook() { ++g_hook_calls; }

class ScopedHook {
 public:
  explicit ScopedHook(SignalHook hook) {
    g_hook_calls = 0;
    set_signal_hook(hook);
  }
  ~ScopedHook() { set_signal_hook(nullptr); }
};

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - since)
      .count();
}

TEST(PosixIo, RecvSomeReturnsWhatArrivedAndZeroAtEndOfStream) {
  SocketPair pair;
  pair.peer_write("hello");
  char buf[16];
  ASSERT_EQ(5u, recv_some(pair.ours, buf, sizeof buf));
  EXPECT_EQ("hello", std::string(buf, 5));
  pair.peer_write("abcdef");
  ASSERT_EQ(4u, recv_some(pair.ours, buf, 4));  // never more than asked
  pair.peer.close();
  ASSERT_EQ(2u, recv_some(pair.ours, buf, sizeof buf));
  EXPECT_EQ(0u, recv_some(pair.ours, buf, sizeof buf));
}

TEST(PosixIo, SendAllWritesMoreThanTheSocketTakesAtOnce) {
  SocketPair pair;
  const std::string data(8 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t got = ::recv(pair.peer.get(), buf, sizeof buf, 0);
      if (got <= 0) return;
      received.append(buf, static_cast<std::size_t>(got));
    }
  });
  send_all(pair.ours, data.data(), data.size());
  ::shutdown(pair.ours.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(data.size(), received.size());
  EXPECT_EQ(data, received);
}

TEST(PosixIo, SendToAGonePeerIsABrokenPipeError) {
  SocketPair pair;
  pair.peer.close();
  try {
    send_all(pair.ours, "x", 1);
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(EPIPE, e.code());
    EXPECT_EQ("SocketError: [Errno 32] send: Broken pipe", e.report());
  }
}

TEST(PosixIo, EveryCallOnAClosedDescriptorFailsWithBadDescriptor) {
  SocketPair pair;
  pair.ours.close();
  char buf[4];
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"recv_some", [&] { recv_some(pair.ours, buf, sizeof buf); }},
      {"send_all", [&] { send_all(pair.ours, "x", 1); }},
      {"send_all of nothing", [&] { send_all(pair.ours, "", 0); }},
      {"wait_readable", [&] { wait_readable(pair.ours, 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const SocketError& e) {
      EXPECT_EQ(EBADF, e.code());
    }
  }
}

TEST(PosixIo, WaitReadableTimesOutAndSeesData) {
  SocketPair pair;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_readable(pair.ours, 50));
  EXPECT_GE(elapsed_ms(start), 45);
  pair.peer_write("x");
  EXPECT_TRUE(wait_readable(pair.ours, 1000));
  // The end of stream counts as readable.
  SocketPair other;
  other.peer.close();
  EXPECT_TRUE(wait_readable(other.ours, 1000));
}

TEST(PosixIo, WaitAnyReadableNamesTheReadyDescriptorsInOrder) {
  SocketPair a, b, c;
  b.peer_write("x");
  c.peer_write("y");
  const Descriptor* fds[] = {&a.ours, &b.ours, &c.ours};
  ReadySet ready = wait_any_readable(fds, 1000);
  EXPECT_EQ((std::vector<std::size_t>{1, 2}), std::vector<std::size_t>(ready.begin(), ready.end()));
  const Descriptor* idle[] = {&a.ours};
  EXPECT_TRUE(wait_any_readable(idle, 20).empty());
}

// A wake-up byte in the middle of a timed wait runs the hook, and the wait
// then goes on with the time it has left, not with a fresh time-out.
TEST(PosixIo, WakeupRunsTheHookAndTheWaitKeepsItsDeadline) {
  SocketPair pair;
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC));
  UniqueFd wake_read(pipe_fds[0]), wake_write(pipe_fds[1]);
  set_wakeup_fd(wake_read.get());
  ScopedHook hook(&counting_hook);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(1, ::write(wake_write.get(), "s", 1));
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_readable(pair.ours, 300));
  auto took = elapsed_ms(start);
  waker.join();
  set_wakeup_fd(-1);
  EXPECT_GE(took, 295);
  EXPECT_LT(took, 440);  // a fresh time-out after the wake-up would end near 450
  EXPECT_GE(g_hook_calls.load(), 2);  // before the wait and after the wake-up
}

// A wait that another thread runs never takes the wake-up byte meant for
// the thread that runs the signal work.
TEST(PosixIo, WaitsOnOtherThreadsLeaveTheWakeupPipeAlone) {
  SocketPair pair;
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC));
  UniqueFd wake_read(pipe_fds[0]), wake_write(pipe_fds[1]);
  set_wakeup_fd(wake_read.get());
  ASSERT_EQ(1, ::write(wake_write.get(), "s", 1));
  bool readable = true;
  std::thread other([&] { readable = wait_readable(pair.ours, 50); });
  other.join();
  set_wakeup_fd(-1);
  EXPECT_FALSE(readable);  // timed out: the byte did not end its wait
  char byte;
  EXPECT_EQ(1, ::read(wake_read.get(), &byte, 1));
}

void no_op_handler(int) {}

// A read on pair that blocks, is interrupted by a signal (EINTR: no
// SA_RESTART) after pause, and gets "late" after pause again. Returns what
// recv_some returned.
std::string read_interrupted_then_fed(const SocketPair& pair, std::chrono::milliseconds pause) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = no_op_handler;
  EXPECT_EQ(0, ::sigaction(SIGUSR2, &action, &saved));
  pthread_t self = pthread_self();
  std::thread other([&] {
    std::this_thread::sleep_for(pause);
    pthread_kill(self, SIGUSR2);
    std::this_thread::sleep_for(pause);
    ::send(pair.peer.get(), "late", 4, MSG_NOSIGNAL);
  });
  char buf[8];
  std::size_t got = recv_some(pair.ours, buf, sizeof buf);
  other.join();
  ::sigaction(SIGUSR2, &saved, nullptr);
  return std::string(buf, got);
}

// The lock is released around each blocking call and held again before the
// signal work runs; errno is the call's own after the lock is taken back.
struct LockRecord {
  std::atomic<bool> held{true};
  std::atomic<int> releases{0};
  std::atomic<int> work_without_lock{0};
};
LockRecord g_lock_record;

class ScopedLockHooks {
 public:
  ScopedLockHooks() {
    g_lock_record.held = true;
    g_lock_record.releases = 0;
    g_lock_record.work_without_lock = 0;
    set_lock_hooks({[]() -> void* {
                      g_lock_record.held = false;
                      ++g_lock_record.releases;
                      return &g_lock_record;
                    },
                    [](void* state) {
                      EXPECT_EQ(state, &g_lock_record);
                      errno = 0;  // taking the lock back may change errno
                      g_lock_record.held = true;
                    }});
    set_signal_hook([] {
      if (!g_lock_record.held) ++g_lock_record.work_without_lock;
    });
  }
  ~ScopedLockHooks() {
    set_lock_hooks({});
    set_signal_hook(nullptr);
  }
};

TEST(PosixIo, TheLockIsReleasedAroundEachWaitAndHeldForTheSignalWork) {
  SocketPair pair;
  ScopedLockHooks hooks;
  EXPECT_EQ(4u, read_interrupted_then_fed(pair, std::chrono::milliseconds(30)).size());
  EXPECT_GE(g_lock_record.releases.load(), 2);  // the wait before and after EINTR
  EXPECT_EQ(0, g_lock_record.work_without_lock.load());
  EXPECT_TRUE(g_lock_record.held);

  // A failing wait reports its own errno, not what taking the lock back left.
  pair.ours.close();
  try {
    wait_readable(pair.ours, 10);
    ADD_FAILURE() << "a wait on a closed descriptor succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(EBADF, e.code());
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  UniqueFd not_listening(listener);
  sockaddr_storage addr;
  socklen_t len;
  try {
    accept_one(not_listening, &addr, &len);
    ADD_FAILURE() << "accept on a socket that does not listen succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(EINVAL, e.code());
  }
  EXPECT_TRUE(g_lock_record.held);
}

// A signal that interrupts a blocked read (EINTR) runs the hook; the read
// then resumes and returns the data that comes later.
TEST(PosixIo, InterruptedReadRunsTheHookAndResumes) {
  SocketPair pair;
  ScopedHook hook(&counting_hook);
  EXPECT_EQ("late", read_interrupted_then_fed(pair, std::chrono::milliseconds(50)));
  // First try, before the wait, after EINTR, and before the resumed read:
  // a wait that no signal interrupted runs the hook only three times.
  EXPECT_GE(g_hook_calls.load(), 4);
}

// What the hook throws (the interrupt error, for one) leaves the call.
TEST(PosixIo, HookErrorsLeaveTheCall) {
  SocketPair pair;
  pair.peer_write("data");
  ScopedHook hook([] { throw Interrupted("KeyboardInterrupt"); });
  char buf[8];
  EXPECT_THROW(recv_some(pair.ours, buf, sizeof buf), Interrupted);
  EXPECT_THROW(send_all(pair.ours, "x", 1), Interrupted);
}

UniqueFd* g_to_close = nullptr;

// A hook that closes the descriptor (as the session's kill does) makes the
// resumed call fail with EBADF instead of touching a stale number.
TEST(PosixIo, HookThatClosesTheDescriptorMakesTheCallFail) {
  SocketPair pair;
  g_to_close = &pair.ours;
  ScopedHook hook([] {
    if (g_to_close != nullptr) g_to_close->close();
  });
  char buf[8];
  try {
    recv_some(pair.ours, buf, sizeof buf);
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(EBADF, e.code());
    EXPECT_EQ("SocketError: [Errno 9] recv: Bad file descriptor", e.report());
  }
  g_to_close = nullptr;
}

TEST(PosixIo, ResetByPeerIsAReadError) {
  SocketPair pair;
  // A UNIX stream peer that closes with unread data resets the connection.
  send_all(pair.ours, "unread", 6);
  pair.peer.close();
  char buf[8];
  try {
    recv_some(pair.ours, buf, sizeof buf);
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(ECONNRESET, e.code());
  }
}

TEST(PosixIo, AcceptOneGivesAConnectedCloseOnExecDescriptor) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener.get(), 1));
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len));
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  UniqueFd conn = accept_one(listener, &peer, &peer_len);
  ASSERT_TRUE(conn.is_open());
  EXPECT_EQ(sizeof(sockaddr_in), peer_len);
  EXPECT_EQ(AF_INET, peer.ss_family);
  EXPECT_EQ(FD_CLOEXEC, ::fcntl(conn.get(), F_GETFD) & FD_CLOEXEC);
  send_all(client, "hi", 2);
  char buf[4];
  EXPECT_EQ(2u, recv_some(conn, buf, sizeof buf));
}

}  // namespace
}  // namespace rizizuze::io
