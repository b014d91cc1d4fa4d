#include "session/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "channel/masking.h"

namespace rizizuze::session {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate; neither is valid UTF-8. The narrowed bounds concern the second byte only.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; this test also keeps the reads below
  // inside it.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Characters of a path as the interpreter decodes file names: each valid UTF-8
// sequence is one character, and so is each byte that does not decode.
std::size_t path_characters(const std::string& path) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < path.size(); ++count) {
    std::size_t n = utf8_sequence(path, i);
    // Stepping one byte after a failure makes a trailing E2 82 count as two characters.
    i += n == 0 ? 1 : n;
  }
  return count;
}


}  // namespace

PeerAddress PeerAddress::from_sockaddr(const sockaddr_storage& addr, socklen_t len) {
  if (addr.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    return PeerAddress(Kind::kPair, ip, ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_UNIX) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(addr);
    constexpr std::size_t kPathOffset = offsetof(sockaddr_un, sun_path);
    // The subtraction is unsigned, so a length shorter than the offset would wrap to a huge count.
    std::size_t room = len > kPathOffset ? len - kPathOffset : 0;
    if (room > sizeof un.sun_path) room = sizeof un.sun_path;
    // An abstract name is all the bytes accept reported, zeros included; a
    // path ends at its first zero byte.
    if (room > 0 && un.sun_path[0] == '\0') {
      return PeerAddress(Kind::kAbstract, std::string(un.sun_path, room), 0);
    }
    // strnlen stops at room, so a path that fills the array without a closing zero is still read
    // within bounds.
    return PeerAddress(Kind::kPath, std::string(un.sun_path, ::strnlen(un.sun_path, room)), 0);
  }
  return PeerAddress(Kind::kPath, std::string(), 0);
}

std::size_t PeerAddress::size() const {
  switch (kind_) {
    case Kind::kPath:
      return path_characters(name_);
    case Kind::kAbstract:
      return name_.size();
    case Kind::kPair:
      break;
  }
  return 2;
}

std::string PeerAddress::text() const {
  switch (kind_) {
    case Kind::kPath:
      return name_;
    case Kind::kAbstract:
      return channel::bytes_literal(name_);
    case Kind::kPair:
      break;
  }
  return "('" + name_ + "', " + std::to_string(port_) + ")";
}

}  // namespace rizizuze::session
