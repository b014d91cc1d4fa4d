#include "channel/receive_buffer.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include "base/errors.h"
#include "channel/channel_test_util.h"
#include "channel/posix_io.h"

namespace rizizuze::channel {
namespace {

using testing::bytes;
using testing::ChunkedPeer;
using testing::LogCapture;
using testing::ScopedDebug;
using testing::SocketPair;

// How the connection is lost before a read.
enum class Loss {
  kEndOfStream,       // the peer closed its end
  kReset,             // the peer closed with data unread: a reset
  kClosedDescriptor,  // our end was closed meanwhile
};

// One way to lose the connection; lines is the complete log expected, so an extra line fails the
// row too.
struct ReadFailureRow {
  const char* name;
  Loss loss;
  bool debug;
  std::vector<std::string> lines;
};

// How each way of losing the connection is logged, with DEBUG off and on.
TEST(SocketReader, LostConnectionIsAuthentifierSocketClosed) {
  const std::string reset_line =
      "[ERROR]:Failed to read data from authentifier socket "
      "SocketError: [Errno 104] recv: Connection reset by peer";
  const ReadFailureRow rows[] = {
      {"end of stream, debug off", Loss::kEndOfStream, false, {}},
      {"end of stream, debug on", Loss::kEndOfStream, true,
       {"[DEBUG]: received_buffer (empty packet)"}},
      {"reset, debug off", Loss::kReset, false, {reset_line}},
      {"reset, debug on", Loss::kReset, true, {reset_line}},
      {"closed descriptor", Loss::kClosedDescriptor, false,
       {"[ERROR]:Failed to read data from authentifier socket "
        "SocketError: [Errno 9] recv: Bad file descriptor"}},
  };
  for (const ReadFailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedDebug debug(row.debug);
    LogCapture log;
    SocketPair pair;
    switch (row.loss) {
      case Loss::kEndOfStream:
        pair.peer.close();
        break;
      case Loss::kReset:
        // This byte stays unread at the peer, which turns its close into a reset instead of an end
        // of stream.
        io::send_all(pair.ours, "x", 1);
        pair.peer.close();
        break;
      case Loss::kClosedDescriptor:
        // The reader is then given a descriptor that is no longer open, and the read fails with
        // EBADF, which takes the general error branch and not the broken pipe one.
        pair.ours.close();
        break;
    }
    SocketReader reader(pair.ours);
    char buf[16];
    EXPECT_THROW(reader.read_sck(buf, sizeof buf), AuthentifierSocketClosed);
    EXPECT_EQ(row.lines, log.lines());
  }
}

// A broken pipe is injected through the hook that every read runs first.
TEST(SocketReader, BrokenPipeLogsItsOwnLineAlways) {
  for (int err : {EPIPE, ESHUTDOWN}) {
    SCOPED_TRACE(err);
    // The hook's lambda captures nothing, so the error number reaches it through a static, set
    // anew on each pass.
    static int g_err;
    g_err = err;
    LogCapture log;
    SocketPair pair;
    // With a byte waiting the read would succeed, so the failure can come only from the hook.
    pair.peer_write("x");
    io::set_signal_hook([] { throw posix_error("recv", g_err); });
    SocketReader reader(pair.ours);
    char buf[16];
    EXPECT_THROW(reader.read_sck(buf, sizeof buf), AuthentifierSocketClosed);
    // The hook is global to the process; left in place it would throw in the reads of later tests.
    io::set_signal_hook(nullptr);
    EXPECT_EQ(std::vector<std::string>{"Socket close due to a Broken Pipe"}, log.lines());
  }
}

// read_sck catches SocketError alone, so Interrupted leaves it untouched. The log stays empty even
// with DEBUG on, because the chunk line is written only after a read has returned.
TEST(SocketReader, InterruptPassesThroughUnlogged) {
  ScopedDebug debug(true);
  LogCapture log;
  SocketPair pair;
  pair.peer_write("x");
  io::set_signal_hook([] { throw Interrupted("KeyboardInterrupt"); });
  SocketReader reader(pair.ours);
  char buf[16];
  EXPECT_THROW(reader.read_sck(buf, sizeof buf), Interrupted);
  io::set_signal_hook(nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SocketReader, ChunksAreAtMost65536Bytes) {
  ScopedDebug debug(false);
  SocketPair pair;
  const std::string big(70000, 'a');
  // Far more room than one chunk, so it is the reader's own limit that cuts the read, not the
  // caller's cap.
  std::vector<char> buf(1 << 20);
  SocketReader reader(pair.ours);
  pair.peer_write(big.substr(0, 65536));
  EXPECT_EQ(65536u, reader.read_sck(buf.data(), buf.size()));
  pair.peer_write(big);
  std::size_t first = reader.read_sck(buf.data(), buf.size());
  // Only bounds are checked, since a stream read may return less than is there. At most 65536 of
  // the 70000 bytes come at once, so at least 4464 are left.
  EXPECT_LE(first, 65536u);
  EXPECT_LT(first, big.size());
}

TEST(SocketReader, ChunkLineShowsTheBytesLiteral) {
  ScopedDebug debug(true);
  LogCapture log;
  SocketPair pair;
  // Nine bytes: a 2-byte count of 1, the type '?', the key length 5 and the 5 letters of the key.
  // In the logged literal the printable '?' stands as itself and the other three leading bytes as
  // \x escapes.
  pair.peer_write(bytes({0, 1, '?', 5}) + "login");
  SocketReader reader(pair.ours);
  char buf[64];
  EXPECT_EQ(9u, reader.read_sck(buf, sizeof buf));
  EXPECT_EQ(std::vector<std::string>{"[DEBUG]: AuthentifierSharedData::receive_data "
                                     "[b'\\x00\\x01?\\x05login']"},
            log.lines());
}

// pair_ is declared before reader_, which keeps a reference to pair_.ours. No Buffer is a member,
// since constructing one would block before the test has sent anything.
class BufferTest : public ::testing::Test {
 protected:
  SocketPair pair_;
  SocketReader reader_{pair_.ours};
};

TEST_F(BufferTest, FreshBufferHoldsTheFirstChunk) {
  pair_.peer_write("abc");
  Buffer buffer(reader_);
  EXPECT_FALSE(buffer.is_empty());
  EXPECT_EQ("abc", buffer.data());
  EXPECT_EQ(0u, buffer.offset());
}

// reserve_data loops only while fewer than n bytes are unread, so asking for 0 or for exactly the
// 2 buffered bytes never reaches the socket.
TEST_F(BufferTest, NothingIsReadForZeroBytes) {
  pair_.peer_write("ab");
  Buffer buffer(reader_);
  pair_.peer.close();  // a read would now fail
  buffer.reserve_data(0);
  EXPECT_EQ("", buffer.extract_name(0).cast<std::string>());
  buffer.reserve_data(2);
  EXPECT_EQ(0u, buffer.offset());
}

// 10 bytes, 8 consumed, 4 asked for: the refill keeps the 2 unread bytes in
// front of the new chunk; a 1-byte chunk is not enough and another follows.
TEST_F(BufferTest, RefillKeepsUnreadBytesInFront) {
  ScopedDebug debug(true);
  LogCapture log;
  ChunkedPeer peer(pair_, {"0123456789", "A", "BCD"}, false);
  Buffer buffer(reader_);
  // Four 2-byte counts consume 8 of the 10 bytes.
  for (int i = 0; i < 4; ++i) buffer.unpack(Buffer::Layout::kCount);
  ASSERT_EQ(8u, buffer.offset());
  buffer.reserve_data(4);
  // The unread 89 moves to the front, A makes 3 bytes, still short of 4, and BCD makes 6. The
  // whole chunk is kept, although only 4 bytes were asked for.
  EXPECT_EQ("89ABCD", buffer.data());
  EXPECT_EQ(0u, buffer.offset());
  EXPECT_EQ((std::vector<std::string>{
                "[DEBUG]: AuthentifierSharedData::receive_data [b'0123456789']",
                "[DEBUG]: received_buffer (big packet) old = 8 / 10 ; required = 4",
                "[DEBUG]: AuthentifierSharedData::receive_data [b'A']",
                "[DEBUG]: received_buffer (big packet) old = 0 / 3 ; required = 4",
                "[DEBUG]: AuthentifierSharedData::receive_data [b'BCD']",
            }),
            log.lines());
  // Enough bytes already there: nothing is read, nothing logged.
  buffer.reserve_data(6);
  EXPECT_EQ(5u, log.lines().size());
}

TEST_F(BufferTest, UnpackLayouts) {
  // The 8 bytes fill the three layouts exactly, 2 + 2 + 4. The high bytes show that fields are
  // unsigned: 0xff must come out as 255, not as a negative number widened to 32 bits.
  pair_.peer_write(bytes({0x01, 0x02, '?', 0xff, 0xde, 0xad, 0xbe, 0xef}));
  Buffer buffer(reader_);
  EXPECT_EQ(0x0102u, buffer.unpack(Buffer::Layout::kCount).first);
  Buffer::Unpacked head = buffer.unpack(Buffer::Layout::kTypeAndKeyLength);
  EXPECT_EQ(0x3fu, head.first);
  EXPECT_EQ(0xffu, head.second);
  EXPECT_EQ(0xdeadbeefu, buffer.unpack(Buffer::Layout::kValueLength).first);
  EXPECT_TRUE(buffer.is_empty());
}

TEST_F(BufferTest, CharacterSplitOverTwoChunksDecodesAsOne) {
  // The two bytes of one character arrive in different chunks. Asking for 2 bytes refills first,
  // which puts the lone \xc3 in front of \xa9, and decoding starts only when both are there.
  ChunkedPeer peer(pair_, {"x\xc3", "\xa9y"}, false);
  Buffer buffer(reader_);
  EXPECT_EQ("x", buffer.extract_name(1).cast<std::string>());
  EXPECT_EQ("\xc3\xa9", buffer.extract_name(2).cast<std::string>());
  EXPECT_EQ("y", buffer.extract_name(1).cast<std::string>());
}

TEST_F(BufferTest, InvalidUtf8LeavesTheOffset) {
  pair_.peer_write("ab\xff");
  Buffer buffer(reader_);
  buffer.extract_name(1);
  // The 2 bytes are b and \xff. Decoding throws before the offset is advanced, so it stays at 1,
  // after the a.
  EXPECT_THROW(buffer.extract_name(2), DecodeError);
  EXPECT_EQ(1u, buffer.offset());
}

TEST_F(BufferTest, FailedRefillKeepsTheUnreadBytes) {
  ChunkedPeer peer(pair_, {"abcd"}, true);
  Buffer buffer(reader_);
  buffer.extract_name(3);
  EXPECT_THROW(buffer.reserve_data(5), AuthentifierSocketClosed);
  // The d was moved to the front before the read failed, so the view is taken from the current
  // offset and not from 3.
  EXPECT_EQ("d", buffer.data().substr(buffer.offset()));
}

// A length that announces 4 GiB allocates nothing by itself: the buffer grows
// only with the bytes that actually arrive.
TEST_F(BufferTest, AnnouncedLengthAllocatesNothing) {
  const std::string head = bytes({0xff, 0xff, 0xff, 0xff});
  ChunkedPeer peer(pair_, {head + "0123456789"}, true);
  Buffer buffer(reader_);
  const std::uint32_t n = buffer.unpack(Buffer::Layout::kValueLength).first;
  ASSERT_EQ(0xffffffffu, n);
  // The announced length is over 1 MiB and only 10 bytes are there, so this goes through
  // extract_long_text, whose text also starts at the size of what has arrived plus one chunk.
  EXPECT_THROW(buffer.extract_name(n), AuthentifierSocketClosed);
  // The bound allows for two chunks because a buffer may start with the block kept from an earlier
  // one, which can be 131072 bytes.
  EXPECT_LE(buffer.capacity(), 2 * 65536u + 64);
}

TEST_F(BufferTest, GrowsWithTheBytesThatArrive) {
  const std::size_t sent = 3 << 20;
  // 3 MiB makes 48 pieces of 65536 bytes.
  std::vector<std::string> pieces(sent / 65536, std::string(65536, 'v'));
  ChunkedPeer peer(pair_, pieces, true);
  Buffer buffer(reader_);
  // reserve_data keeps the bytes in the buffer itself, unlike extract_name for a long value.
  // Nothing was consumed, so all 48 pieces are still there when the stream ends.
  EXPECT_THROW(buffer.reserve_data(std::size_t{1} << 32), AuthentifierSocketClosed);
  EXPECT_EQ(sent, buffer.data().size());
  // Doubling from 65536 reaches 4194304 for these 3145728 bytes, within the bound of 6422528 and
  // far from the 4 GiB asked for.
  EXPECT_LE(buffer.capacity(), 2 * (sent + 65536));
}

}  // namespace
}  // namespace rizizuze::channel
