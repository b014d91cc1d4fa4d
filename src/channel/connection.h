// The proxy connection: the interpreter's own socket object for the accepted
// descriptor.
//
// The socket object owns the descriptor. The session, the store and the back
// end all hold that same object, so a close by any of them (the session's
// close path, its kill, or the back end's proxy_conx.close()) is seen by all:
// the descriptor reads as -1 from then on and every later wait, receive or
// send fails with EBADF without the stale number reaching the kernel.
#pragma once

#include <pybind11/pybind11.h>

#include "channel/unique_fd.h"

namespace rizizuze::channel {

class Connection final : public Descriptor {
 public:
  // Wraps fd, which it takes over, in a socket.socket object (family and
  // type are the descriptor's own). Throws the error kind of what the
  // interpreter raises.
  static Connection adopt(UniqueFd fd);

  // Looks up the socket class; the server calls it once before it forks, so
  // that no session imports anything.
  static void prepare();

  Connection(const Connection&) = default;
  Connection& operator=(const Connection&) = default;
  ~Connection() = default;

  // The socket's fileno(): -1 once it is closed. Requires the interpreter's lock.
  int get() const noexcept override;

  // The socket's close(). Closing a closed socket does nothing; a failing
  // close(2) raises as the interpreter's socket does (SocketError).
  void close();

  // The socket object itself, as the back end sees it.
  pybind11::handle object() const { return socket_; }

 private:
  explicit Connection(pybind11::object socket) : socket_(std::move(socket)) {}
  pybind11::object socket_;
};

}  // namespace rizizuze::channel
