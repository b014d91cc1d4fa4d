// The proxy connection: one accepted descriptor, shown to the back end as the
// interpreter's own socket object.
//
// The session and its store hold the same connection (copies share one
// state). Until the back end first asks for it, the descriptor is held here
// and the socket object does not exist: making it in every child would copy
// about 20 kB of the server's memory into each session (the socket class's
// objects that its creation touches), for back ends that never look. From
// the back end's first look on, the socket object owns the descriptor, and a
// close by anyone (the session's close path, its kill, the back end's
// proxy_conx.close()) is seen by all: the descriptor reads as -1 from then on,
// and every later wait, receive or send fails with EBADF without the stale
// number reaching the kernel.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "channel/unique_fd.h"

namespace rizizuze::channel {

class Connection final : public Descriptor {
 public:
  // Takes over fd.
  explicit Connection(UniqueFd fd);

  // Looks up the socket class; the server calls it once before it forks, so
  // that no session imports anything.
  static void prepare();

  Connection(const Connection&) = default;
  Connection& operator=(const Connection&) = default;
  ~Connection() = default;

  // The descriptor: -1 once it is closed. Requires the interpreter's lock.
  int get() const noexcept override;

  // The socket object's close(): closing it again does nothing, and a
  // descriptor closed under it fails as the interpreter's socket does
  // (SocketError).
  void close();

  // The socket object (socket.socket, family and type the descriptor's
  // own), made at the first call; it owns the descriptor from then on.
  // Throws the error kind of what the interpreter raises.
  pybind11::object object() const;

 private:
  struct State {
    UniqueFd fd;
    pybind11::object socket;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rizizuze::channel
