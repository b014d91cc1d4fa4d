// The peer address that accept reports for a proxy connection, in the form the
// session's connection log line shows and sizes it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <utility>

namespace rizizuze::session {

class PeerAddress {
 public:
  // Reads accept's address: an AF_UNIX peer's bound path (empty when the peer
  // is unbound, the name's raw bytes for an abstract name), or an AF_INET
  // peer's address text and port. Any other family gives an empty path.
  static PeerAddress from_sockaddr(const sockaddr_storage& addr, socklen_t len);

  // The number of characters of a path (an undecodable byte counts as one), the
  // bytes of an abstract name including its leading zero byte, and 2 for an
  // address and port pair.
  std::size_t size() const;

  // The path itself; an abstract name as a bytes literal (b'\x00name'); a pair
  // as ('ip', port).
  std::string text() const;

 private:
  enum class Kind { kPath, kAbstract, kPair };
  PeerAddress(Kind kind, std::string name, int port)
      : kind_(kind), name_(std::move(name)), port_(port) {}

  Kind kind_;
  std::string name_;  // path bytes, abstract name bytes, or address text
  int port_;
};

}  // namespace rizizuze::session
