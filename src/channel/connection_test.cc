#include "channel/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include "base/errors.h"
#include "channel/channel_test_util.h"
#include "channel/posix_io.h"

namespace rizizuze::channel {
namespace {

namespace pyb = pybind11;
using testing::SocketPair;

int send_errno(const Connection& conn) {
  try {
    io::send_all(conn, "x", 1);
  } catch (const SocketError& e) {
    return e.code();
  }
  return 0;
}

TEST(Connection, IsTheInterpreterSocketObjectOnTheSameDescriptor) {
  SocketPair pair;
  const int fd = pair.ours.get();
  Connection conn(std::move(pair.ours));
  EXPECT_EQ(fd, conn.get());
  io::send_all(conn, "a", 1);
  EXPECT_EQ("a", pair.peer_read_available());
  pyb::object socket_class = pyb::module_::import("socket").attr("socket");
  EXPECT_TRUE(pyb::isinstance(conn.object(), socket_class));
  EXPECT_TRUE(conn.object().is(conn.object()));
  EXPECT_EQ(fd, conn.get());
  EXPECT_EQ(fd, conn.object().attr("fileno")().cast<int>());
  io::send_all(conn, "hi", 2);
  EXPECT_EQ("hi", pair.peer_read_available());
}

// Whoever closes the socket object (the back end through proxy_conx, the
// session through its copy), every holder sees it closed: its descriptor is
// -1, so no stale number reaches the kernel, and a second close is nothing.
TEST(Connection, ACloseByAnyHolderIsSeenByAll) {
  SocketPair pair;
  Connection session(std::move(pair.ours));
  Connection store = session;
  store.object().attr("close")();
  EXPECT_EQ(-1, session.get());
  EXPECT_FALSE(session.is_open());
  EXPECT_EQ(EBADF, send_errno(session));
  EXPECT_NO_THROW(session.close());
  EXPECT_EQ("", pair.peer_read_available());
  char byte;
  EXPECT_EQ(0, ::recv(pair.peer.get(), &byte, 1, MSG_DONTWAIT));  // the peer sees the end
}

// A connection closed before anyone asked for its socket object shows a
// closed socket object of its own kind.
TEST(Connection, ASocketObjectAskedForAfterTheCloseIsClosed) {
  SocketPair pair;
  Connection conn(std::move(pair.ours));
  conn.close();
  EXPECT_EQ(-1, conn.get());
  EXPECT_EQ(EBADF, send_errno(conn));
  EXPECT_EQ(-1, conn.object().attr("fileno")().cast<int>());
  EXPECT_EQ("AF_UNIX", conn.object().attr("family").attr("name").cast<std::string>());
  EXPECT_NO_THROW(conn.close());
}

// A descriptor closed under the socket object makes its close fail as the
// interpreter's socket does; the socket is closed all the same.
TEST(Connection, ACloseOfADescriptorClosedUnderItFailsOnce) {
  SocketPair pair;
  Connection conn(std::move(pair.ours));
  (void)conn.object();
  ASSERT_EQ(0, ::close(conn.get()));
  try {
    conn.close();
    ADD_FAILURE() << "the close of a closed descriptor succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(EBADF, e.code());
    EXPECT_STREQ("[Errno 9] Bad file descriptor", e.what());
  }
  EXPECT_EQ(-1, conn.get());
  EXPECT_NO_THROW(conn.close());
}

}  // namespace
}  // namespace rizizuze::channel
