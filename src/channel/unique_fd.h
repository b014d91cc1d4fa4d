// Move-only owner of one file descriptor.
//
// close() releases the descriptor and leaves the object at -1, so later waits,
// receives and sends through posix_io fail with EBADF without the stale number
// ever reaching the kernel. Closing twice does nothing.
#pragma once

#include <unistd.h>

namespace rizizuze {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }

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
