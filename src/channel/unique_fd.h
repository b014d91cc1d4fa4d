// Move-only owner of one file descriptor.
//
// close() releases the descriptor and leaves the object at -1, so later waits,
// receives and sends through posix_io fail with EBADF without the stale number
// ever reaching the kernel. Closing twice does nothing.
#pragma once

#include <unistd.h>

namespace rizizuze {

// Anything that names a descriptor the blocking calls of posix_io work on: a
// descriptor the server owns (UniqueFd) or the proxy connection's socket
// object (channel/connection.h). get() is -1 once it has been closed.
class Descriptor {
 public:
  virtual int get() const noexcept = 0;
  bool is_open() const noexcept { return get() >= 0; }

 protected:
  Descriptor() = default;
  Descriptor(const Descriptor&) = default;
  Descriptor& operator=(const Descriptor&) = default;
  ~Descriptor() = default;
};

class UniqueFd final : public Descriptor {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : Descriptor(), fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept override { return fd_; }

  // Returns the descriptor and gives up ownership.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the current descriptor (errors ignored) and owns fd from now on.
  void reset(int fd = -1) noexcept {
    int old = fd_;
    fd_ = fd;
    if (old >= 0) ::close(old);
  }

  // Closes the descriptor; a second call does nothing.
  void close() noexcept { reset(); }

 private:
  int fd_ = -1;
};

}  // namespace rizizuze
