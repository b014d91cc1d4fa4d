// Fixtures shared by the channel's unit tests: a socketpair peer that can
// feed the receiver one scripted chunk per read, a capture of log lines and
// a scoped debug flag.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "channel/connection.h"
#include "channel/posix_io.h"
#include "channel/unique_fd.h"
#include "log/log.h"

namespace rizizuze::channel::testing {

// Bytes from a list of byte values and text pieces.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A value field and an asked field as the wire carries them.
inline std::string value_field(std::string_view key, std::string_view value, int type = '!') {
  std::string out;
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(key.size()));
  out.append(key);
  auto n = static_cast<std::uint32_t>(value.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(value);
  return out;
}

inline std::string asked_field(std::string_view key) {
  std::string out("?");
  out.push_back(static_cast<char>(key.size()));
  out.append(key);
  return out;
}

inline std::string packet(std::initializer_list<std::string> fields) {
  std::string out;
  out.push_back(static_cast<char>(fields.size() >> 8));
  out.push_back(static_cast<char>(fields.size() & 0xFF));
  for (const std::string& f : fields) out += f;
  return out;
}

// Sets DEBUG for the scope and restores it.
class ScopedDebug {
 public:
  explicit ScopedDebug(bool on) : saved_(DEBUG) { DEBUG = on; }
  ~ScopedDebug() { DEBUG = saved_; }
  ScopedDebug(const ScopedDebug&) = delete;
  ScopedDebug& operator=(const ScopedDebug&) = delete;

 private:
  bool saved_;
};

// Collects every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](std::string_view text) { lines_.emplace_back(text); });
  }
  ~LogCapture() { log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  std::string all() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// A connected pair: ours is the side under test, peer the proxy's side.
class SocketPair {
 public:
  explicit SocketPair(int type = SOCK_STREAM) {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds));
    ours.reset(fds[0]);
    peer.reset(fds[1]);
  }

  void peer_write(std::string_view data) const {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), ::send(peer.get(), data.data(), data.size(),
                                                        MSG_NOSIGNAL));
  }

  // Everything the peer can read without waiting.
  std::string peer_read_available() const {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t got = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) return out;
      out.append(buf, static_cast<std::size_t>(got));
    }
  }

  UniqueFd ours;
  UniqueFd peer;
};

// A socket object on a duplicate of fd, for a store under test: the socket
// is the same (a shutdown of fd is seen through it), while fd stays with its
// owner.
inline Connection connection_on(const UniqueFd& fd) {
  return Connection(UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)));
}

// Feeds the side under test one scripted chunk per read: before each read
// attempt (through the pending-signal hook that every blocking call runs) the
// next piece is written when nothing is left unread, and after the last piece
// the peer's side is shut down for writing when close_at_end is set.
class ChunkedPeer {
 public:
  ChunkedPeer(const SocketPair& pair, std::vector<std::string> pieces, bool close_at_end)
      : pair_(pair), pieces_(pieces.begin(), pieces.end()), close_at_end_(close_at_end) {
    current_ = this;
    io::set_signal_hook(&ChunkedPeer::hook);
  }
  ~ChunkedPeer() {
    io::set_signal_hook(nullptr);
    current_ = nullptr;
  }
  ChunkedPeer(const ChunkedPeer&) = delete;
  ChunkedPeer& operator=(const ChunkedPeer&) = delete;

  std::size_t pieces_left() const { return pieces_.size(); }

 private:
  static void hook() {
    ChunkedPeer* self = current_;
    if (self == nullptr || !self->pair_.ours.is_open()) return;
    int unread = 0;
    ::ioctl(self->pair_.ours.get(), FIONREAD, &unread);
    if (unread > 0) return;
    if (!self->pieces_.empty()) {
      std::string piece = std::move(self->pieces_.front());
      self->pieces_.pop_front();
      ::send(self->pair_.peer.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
    } else if (self->close_at_end_) {
      ::shutdown(self->pair_.peer.get(), SHUT_WR);
    }
  }

  static inline ChunkedPeer* current_ = nullptr;
  const SocketPair& pair_;
  std::deque<std::string> pieces_;
  const bool close_at_end_;
};

// Python in the scope of the interpreter's main module, shared by all tests.
inline pybind11::object py_eval(const std::string& expr) {
  return pybind11::eval(expr, pybind11::globals());
}

inline void py_exec(const std::string& code) { pybind11::exec(code, pybind11::globals()); }

}  // namespace rizizuze::channel::testing
