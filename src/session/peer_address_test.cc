/*
 * Checks how peer addresses are read, sized and printed, first on structures built by hand and
 * then on ones the kernel reports. The hand-built cases reach forms such as undecodable bytes and
 * inner zeros through a table. The fixture listens on an abstract UNIX name, and accept_from
 * connects a client under a chosen name and reads back what accept says about it, which confirms
 * that the lengths assumed in the table match real ones.
 */
#include "session/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "channel/unique_fd.h"

namespace rizizuze::session {
namespace {

// A UNIX address as accept reports it: the family, then name bytes, with the
// length covering exactly those bytes (plus the zero a bound path ends with).
PeerAddress unix_address(const std::string& name, bool with_terminator) {
  // Zeroed storage already holds the terminator after the name, so counting it takes only one more
  // byte in the length.
  sockaddr_storage storage{};
  auto& un = reinterpret_cast<sockaddr_un&>(storage);
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, name.data(), name.size());
  std::size_t len = offsetof(sockaddr_un, sun_path) + name.size() + (with_terminator ? 1 : 0);
  return PeerAddress::from_sockaddr(storage, static_cast<socklen_t>(len));
}

TEST(PeerAddress, UnixNamesAreSizedAndShown) {
  struct Row {
    const char* label;
    std::string name;
    bool with_terminator;
    std::size_t size;
    std::string text;
  };
  // Names with a zero byte are built with an explicit length, as a plain literal would end at that
  // zero. The accented path takes 10 bytes but has 8 characters, because each accented letter is
  // two bytes.
  const Row rows[] = {
      {"unbound", "", false, 0, ""},
      {"two-character path", "ab", true, 2, "ab"},
      {"three-character path", "abc", true, 3, "abc"},
      {"path counted in characters", "/tmp/\xc3\xa9t\xc3\xa9", true, 8, "/tmp/\xc3\xa9t\xc3\xa9"},
      {"undecodable byte counts as one", "ab\xff", true, 3, "ab\xff"},
      {"abstract name counts its zero byte", std::string("\0ab", 3), false, 3, "b'\\x00ab'"},
      {"abstract one-byte name", std::string("\0x", 2), false, 2, "b'\\x00x'"},
      {"abstract name keeps inner zeros", std::string("\0a\0b", 4), false, 4,
       "b'\\x00a\\x00b'"},
      {"abstract name with a quote", std::string("\0it's", 5), false, 5, "b\"\\x00it's\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    PeerAddress address = unix_address(row.name, row.with_terminator);
    EXPECT_EQ(address.size(), row.size);
    EXPECT_EQ(address.text(), row.text);
  }
}

TEST(PeerAddress, TcpPeerIsAPairOfSizeTwo) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(40123);
  ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  PeerAddress address = PeerAddress::from_sockaddr(storage, sizeof in);
  EXPECT_EQ(address.size(), 2u);
  EXPECT_EQ(address.text(), "('127.0.0.1', 40123)");
}

// The same readings on addresses the kernel itself reports: a UNIX listener
// in the abstract namespace, reached by clients bound in different ways.
class PeerAddressAccept : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(listener_.is_open());
    // The 19 bytes are the leading zero and the 18 characters after it. The process id keeps runs
    // at the same time from claiming one name, and an abstract name leaves no file to remove.
    std::string name = std::string("\0peer-address-test-", 19) + std::to_string(::getpid());
    listen_addr_ = bind_address(name);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&listen_addr_.first),
                     listen_addr_.second),
              0);
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
  }

  static std::pair<sockaddr_un, socklen_t> bind_address(const std::string& name) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // Copies without a length check, so name must fit in sun_path.
    std::memcpy(un.sun_path, name.data(), name.size());
    return {un, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())};
  }

  // Connects a client bound to name (none when empty) and returns the
  // address that accept reports for it.
  PeerAddress accept_from(const std::string& name) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!name.empty()) {
      auto [addr, len] = bind_address(name);
      // A path's length includes its closing zero, but in an abstract name that extra byte would
      // become part of the name.
      if (name[0] != '\0') len += 1;
      EXPECT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    }
    // The connection waits in the listener's backlog, so connect returns before accept is called
    // and one thread is enough.
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&listen_addr_.first),
                        listen_addr_.second),
              0);
    sockaddr_storage peer{};
    // accept reads len as the room available and overwrites it with the address's real length,
    // which from_sockaddr needs to tell an unbound peer from a named one.
    socklen_t len = sizeof peer;
    UniqueFd accepted(::accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    EXPECT_TRUE(accepted.is_open());
    return PeerAddress::from_sockaddr(peer, len);
  }

  UniqueFd listener_;
  std::pair<sockaddr_un, socklen_t> listen_addr_;
};

TEST_F(PeerAddressAccept, UnboundClientHasAnEmptyPath) {
  PeerAddress address = accept_from("");
  EXPECT_EQ(address.size(), 0u);
  EXPECT_EQ(address.text(), "");
}

TEST_F(PeerAddressAccept, ClientBoundToAPathShowsThatPath) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/peer-address-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/c";
  PeerAddress address = accept_from(path);
  EXPECT_EQ(address.text(), path);
  // Bytes and characters agree here because the path is plain ASCII.
  EXPECT_EQ(address.size(), path.size());
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST_F(PeerAddressAccept, ClientWithAnAbstractNameIsSizedByItsBytes) {
  PeerAddress address = accept_from(std::string("\0cl", 3));
  EXPECT_EQ(address.size(), 3u);
  EXPECT_EQ(address.text(), "b'\\x00cl'");
}

}  // namespace
}  // namespace rizizuze::session
