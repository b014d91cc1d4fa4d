/*
 * Drives the store through real socket pairs and checks three things: what the dict holds, which
 * bytes cross the wire and which lines reach the debug log. The send tests read the peer end
 * message by message, while the receive tests hand prepared pieces to a ChunkedPeer, so that the
 * test decides where a read ends. Updates are mostly written as interpreter expressions, and those
 * that use MAGIC need a fixture to have put it among the interpreter's globals first. The password
 * tests at the end search what was logged and thrown for pieces of the secret, under many
 * different splits of the same stream.
 */
#include "channel/shared_data.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include "base/errors.h"
#include "channel/channel_test_util.h"
#include "channel/masking.h"
#include "channel/pretty.h"

namespace rizizuze::channel {
namespace {

namespace pyb = pybind11;
using testing::asked_field;
using testing::bytes;
using testing::ChunkedPeer;
using testing::LogCapture;
using testing::packet;
using testing::py_eval;
using testing::py_exec;
using testing::ScopedDebug;
using testing::SocketPair;
using testing::value_field;

// The order matters as much as the names: it is the order in which the constructor sets the
// entries, and tests append new keys to a copy of this list to state the order they expect
// afterwards.
const std::vector<std::string> kInitialKeys = {
    "module",        "selector_group_filter", "selector_device_filter", "selector_proto_filter",
    "selector",      "selector_current_page", "selector_lines_per_page", "target_login",
    "target_device", "target_host",           "login",                   "ip_client",
    "proto_dest"};

// The key listing that closes a receive when no new key came in. In spite of its label it names
// all the keys of the store, not just the asked ones: 'module' and 'login' are in it although they
// hold ordinary values.
const char kInitialKeyList[] =
    "[DEBUG]: receive_data (is asked): =\n"
    "['module',\n"
    " 'selector_group_filter',\n"
    " 'selector_device_filter',\n"
    " 'selector_proto_filter',\n"
    " 'selector',\n"
    " 'selector_current_page',\n"
    " 'selector_lines_per_page',\n"
    " 'target_login',\n"
    " 'target_device',\n"
    " 'target_host',\n"
    " 'login',\n"
    " 'ip_client',\n"
    " 'proto_dest']";

// Iterating a dict yields its keys in insertion order, so comparing the result with a list checks
// the order as well as the set of keys.
std::vector<std::string> keys_of(const pyb::dict& store) {
  std::vector<std::string> keys;
  for (auto item : store) keys.push_back(pyb::str(item.first).cast<std::string>());
  return keys;
}

// Uses the repr rather than the text, so that 1 and '1', or b'x' and 'x', compare as different.
std::string printed(pyb::handle value) { return pyb::repr(value).cast<std::string>(); }

// Fixture for the send side and for lookups. SOCK_SEQPACKET keeps message boundaries, which lets a
// test see that a packet leaves as two separate writes; a stream socket would run them together.
class SharedDataTest : public ::testing::Test {
 protected:
  // Makes MAGIC usable inside the expressions given to py_eval and py_exec, so that an update can
  // hold the sentinel without spelling it out.
  SharedDataTest() { pyb::globals()["MAGIC"] = magicask(); }

  // The store as the interpreter prints it, to compare before and after.
  std::string store_repr() { return printed(store_.shared()); }

  // Reads one whole packet as the proxy would: the two writes of a
  // SOCK_SEQPACKET pair arrive as two messages.
  std::vector<std::string> peer_messages() {
    // Collects whatever is queued at this moment, in order, and gives an empty list when nothing
    // was sent. Our end must still be open: a closed one reads as 0 bytes, not as an error, and
    // only an error ends the loop.
    std::vector<std::string> messages;
    // Room for 65536 bytes per message; a SOCK_SEQPACKET read drops the part of a message that
    // does not fit, so longer bodies need another way of reading, as in CountLimit.
    char buf[1 << 16];
    for (;;) {
      // Without MSG_DONTWAIT the read after the last message would block for good, since nobody
      // writes while this loop runs.
      ssize_t got = ::recv(pair_.peer.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0) return messages;
      messages.emplace_back(buf, static_cast<std::size_t>(got));
    }
  }

  // Declared before store_ because members are built in this order: the store needs a socket that
  // is already open, and it is destroyed before the pair.
  SocketPair pair_{SOCK_SEQPACKET};
  AuthentifierSharedData store_{testing::connection_on(pair_.ours)};
};

// Pins the 13 initial entries with their values, and that building a store writes nothing to the
// proxy.
TEST_F(SharedDataTest, FreshStoreHoldsTheInitialEntries) {
  EXPECT_EQ(kInitialKeys, keys_of(store_.shared()));
  std::string shown = store_repr();
  const std::string sentinel = printed(magicask());
  // Swaps each quoted sentinel for a bare MAGIC to keep the expected text readable. The loop ends
  // because the replacement does not contain the text searched for; five entries are replaced
  // here.
  for (std::size_t at; (at = shown.find(sentinel)) != std::string::npos;) {
    shown.replace(at, sentinel.size(), "MAGIC");
  }
  EXPECT_EQ(
      "{'module': 'login', 'selector_group_filter': '', 'selector_device_filter': '', "
      "'selector_proto_filter': '', 'selector': 'False', 'selector_current_page': '1', "
      "'selector_lines_per_page': '0', 'target_login': MAGIC, 'target_device': MAGIC, "
      "'target_host': MAGIC, 'login': 'admin', 'ip_client': MAGIC, 'proto_dest': MAGIC}",
      shown);
  EXPECT_TRUE(peer_messages().empty());
}

// An absent key such as 'password' is not asked: is_asked is false for it, and get returns the
// default, which may itself be the sentinel without making the key asked.
TEST_F(SharedDataTest, IsAskedAndGet) {
  const struct {
    const char* key;
    bool asked;
  } rows[] = {
      {"target_login", true}, {"target_device", true}, {"target_host", true},
      {"ip_client", true},    {"proto_dest", true},    {"selector", false},
      {"password", false},    {"module", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(row.asked, store_.is_asked(row.key));
  }
  EXPECT_TRUE(store_.get("password").is_none());
  EXPECT_TRUE(is_magicask(store_.get("password", magicask())));
  EXPECT_EQ(std::string(MAGICASK), store_.get("target_login").cast<std::string>());
  EXPECT_EQ("False", store_.get("selector").cast<std::string>());
  // A text equal to the sentinel is indistinguishable from an asked key.
  store_.shared()["x"] = pyb::str(std::string(MAGICASK));
  EXPECT_TRUE(store_.is_asked("x"));
  store_.shared()["y"] = 1;
  // A value that is no text cannot equal the sentinel, so an integer stored by the back end is
  // simply not asked and the test for it does not fail.
  EXPECT_FALSE(store_.is_asked("y"));
}

// Any key object is looked up as a dict looks it up: keys that are not the
// stored text are absent, and what hashing the key raises passes through.
TEST_F(SharedDataTest, LookupsTakeAnyKeyAsADictDoes) {
  // A null found skips the comparison of the value: that row's value is the sentinel, and its
  // asked column already proves the lookup hit.
  const struct {
    const char* key;
    const char* found;  // the repr of get(key), "absent" for the default
    bool asked;
  } rows[] = {
      {"'login'", "'admin'", false}, {"b'login'", "absent", false},
      {"1", "absent", false},        {"None", "absent", false},
      {"'target_login'", nullptr, true}, {"b'target_login'", "absent", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    pyb::object key = testing::py_eval(row.key);
    pyb::object got = store_.get(key, pyb::str("absent"));
    if (row.found != nullptr) {
      // Both sides are reprs, so the default text absent has to be compared in its quoted form.
      EXPECT_EQ(std::string(row.found) == "absent" ? "'absent'" : row.found, printed(got));
    }
    EXPECT_EQ(row.asked, store_.is_asked(key));
  }
  // A list cannot be hashed, so the lookup itself raises. The interpreter's exception must arrive
  // as a BackendError with its type name and message kept, not be turned into an absent key.
  try {
    store_.get(testing::py_eval("[1]"), pyb::none());
    ADD_FAILURE() << "an unhashable key was looked up";
  } catch (const BackendError& e) {
    EXPECT_STREQ("TypeError", e.kind());
    EXPECT_STREQ("unhashable type: 'list'", e.what());
  }
}

// The capture is set up before the store is built, since the line under test comes from the
// constructor. Both rounds can use the same socket because a store does not close the one it is
// given.
TEST(SharedData, ConstructorLogsOnlyWithDebug) {
  SocketPair pair;
  for (bool on : {false, true}) {
    ScopedDebug debug(on);
    LogCapture log;
    AuthentifierSharedData store(testing::connection_on(pair.ours));
    std::vector<std::string> expected;
    if (on) expected.push_back("[DEBUG]: AuthentifierSharedData initialize..");
    EXPECT_EQ(expected, log.lines());
  }
}

// The body holds the asked field first, although the update names 'login' first. The asked field
// is 0x3f, the key length 8 and the key, 10 bytes with no value part; the value field is 0x21, the
// key length 5, the key, a 4-byte length 5 and the value, 16 bytes. Together they make the 26
// bytes of the second message.
TEST_F(SharedDataTest, SendsTheWorkedExampleAsTwoWrites) {
  ScopedDebug debug(true);
  LogCapture log;
  store_.send_data(py_eval("{'login': 'admin', 'password': MAGIC}"));
  EXPECT_EQ((std::vector<std::string>{
                std::string("\x00\x02", 2),
                std::string("\x3f\x08password\x21\x05login\x00\x00\x00\x05" "admin", 26)}),
            peer_messages());
  // The entry is masked by its key alone: the password is only asked here, yet the listing hides
  // the sentinel as it would hide a real value.
  EXPECT_EQ((std::vector<std::string>{
                "[DEBUG]: AuthentifierSharedData::send_data (update) =\n"
                "{'login': 'admin', 'password': ********}",
                "[DEBUG]: AuthentifierSharedData::send_data (on the wire) length = 2"}),
            log.lines());
  EXPECT_TRUE(store_.is_asked("password"));
  EXPECT_EQ("admin", store_.get("login").cast<std::string>());
}

// The proxy still gets a packet for an empty update: the count 00 00 goes out, and the store stays
// as it was.
TEST_F(SharedDataTest, EmptyUpdateSendsACountOfZero) {
  ScopedDebug debug(true);
  LogCapture log;
  const std::string before = store_repr();
  store_.send_data(py_eval("{}"));
  // An empty body is a write of nothing, which carries no message.
  EXPECT_EQ(std::vector<std::string>{std::string("\x00\x00", 2)}, peer_messages());
  EXPECT_EQ(before, store_repr());
  EXPECT_EQ((std::vector<std::string>{
                "[DEBUG]: AuthentifierSharedData::send_data (update) =\n{}",
                "[DEBUG]: AuthentifierSharedData::send_data (on the wire) length = 0"}),
            log.lines());
}

// The store keeps what it was given; the wire gets the text form.
TEST_F(SharedDataTest, StoreKeepsValuesUnchangedAndKeepsKeyOrder) {
  // An object whose text differs from its identity shows both halves of the rule: the dict must
  // hold this very object, while the wire carries obj-text.
  py_exec("class Obj:\n    def __str__(self): return 'obj-text'\n");
  pyb::object update = py_eval("{'display_message': 1, 'module': 'selector', 'obj': Obj()}");
  const std::string update_before = printed(update);
  store_.send_data(update);
  EXPECT_EQ(update_before, printed(update));  // the update itself is not changed
  pyb::object stored = store_.get("display_message");
  // The exact type check catches a store that would keep the text '1' sent on the wire in place of
  // the integer.
  EXPECT_TRUE(PyLong_CheckExact(stored.ptr()));
  EXPECT_TRUE(store_.get("obj").is(update["obj"]));
  // 'module' is also in the update but is not appended: setting a known key changes its value and
  // leaves its place alone.
  std::vector<std::string> keys = kInitialKeys;
  keys.push_back("display_message");
  keys.push_back("obj");
  EXPECT_EQ(keys, keys_of(store_.shared()));
  std::vector<std::string> sent = peer_messages();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(value_field("display_message", "1") + value_field("module", "selector") +
                value_field("obj", "obj-text"),
            sent[1]);
}

// The class offers items() and nothing else of a mapping, so sending must not rely on keys(),
// indexing or the type being dict. The body again puts the asked 'a' ahead of 'b', which comes
// first in items().
TEST_F(SharedDataTest, AcceptsAnyMappingWithItems) {
  py_exec(
      "class Data:\n"
      "    def __init__(self): self.d = {'b': 'x', 'a': MAGIC}\n"
      "    def items(self): return self.d.items()\n");
  store_.send_data(py_eval("Data()"));
  EXPECT_EQ((std::vector<std::string>{std::string("\x00\x02", 2),
                                      asked_field("a") + value_field("b", "x")}),
            peer_messages());
  EXPECT_TRUE(store_.is_asked("a"));
}

// Every failure leaves the update in the store and nothing on the wire.
TEST_F(SharedDataTest, EncodingFailuresLeaveTheStoreUpdatedAndNothingWritten) {
  // Raises while the value is turned into text, which is a failure that comes from the back end's
  // own code in the middle of encoding.
  py_exec("class BadStr:\n    def __str__(self): raise ValueError('boom')\n");
  // Each update starts with a valid entry, so a sender that wrote fields as it encoded them would
  // leave bytes at the peer. The key length travels in one byte, so 255 is the limit, and it
  // counts bytes: 128 characters of two bytes each make 256 and are refused. The kind is Error for
  // the channel's own checks and the interpreter's exception name otherwise.
  const struct {
    const char* name;
    const char* update;
    const char* kind;
  } rows[] = {
      {"key not text", "{'first': 'a', 5: 'b'}", "Error"},
      {"key of 256 bytes", "{'first': 'a', 'k' * 256: 'b'}", "Error"},
      {"key of 128 two-byte characters", "{'first': 'a', '\\u00e9' * 128: 'b'}", "Error"},
      {"value without UTF-8 form", "{'first': 'a', 'v': '\\udc80'}", "UnicodeEncodeError"},
      {"failing text form", "{'first': 'a', 'v': BadStr()}", "ValueError"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pyb::object update = py_eval(row.update);
    try {
      store_.send_data(update);
      ADD_FAILURE() << "no error";
    } catch (const SocketError&) {
      ADD_FAILURE() << "a socket error";
    } catch (const Error& e) {
      EXPECT_STREQ(row.kind, e.kind());
    }
    // Compares identities, not just values: every entry of the failed update, also those after the
    // bad one, must be in the store as the object that was given.
    for (auto item : pyb::dict(update)) {
      EXPECT_TRUE(store_.shared().contains(item.first));
      EXPECT_TRUE(pyb::object(store_.shared()[item.first]).is(pyb::reinterpret_borrow<pyb::object>(item.second)));
    }
    // Not even the 2-byte count may have gone out, because a count without its body would put the
    // proxy out of step with the stream.
    EXPECT_TRUE(peer_messages().empty());
  }
}

// The largest count that fits two bytes is 65535. One update of exactly that size must pass and
// one of 65536 must fail without writing, while both end up in the store.
TEST(SharedData, CountLimit) {
  SocketPair pair;
  AuthentifierSharedData store(testing::connection_on(pair.ours));
  std::string received;
  // The body is about 786 kB, more than a socket buffer may take, so someone has to read while
  // send_data writes or the test could hang. The thread touches only the socket and its own
  // string, no interpreter object, so it can run while the main thread uses the interpreter.
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t got; (got = ::recv(pair.peer.get(), buf, sizeof buf, 0)) > 0;) {
      received.append(buf, static_cast<std::size_t>(got));
    }
  });
  store.send_data(py_eval("{'k%05d' % i: '' for i in range(65535)}"));
  {
    ScopedDebug debug(true);
    LogCapture log;
    // The keys start with m so that they do not overwrite the k keys of the first update; the
    // total below counts on that.
    EXPECT_THROW(store.send_data(py_eval("{'m%05d' % i: '' for i in range(65536)}")), Error);
    // The refused update still logs its listing and its length of 65536, which shows that the
    // limit is checked after both lines.
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_EQ("[DEBUG]: AuthentifierSharedData::send_data (on the wire) length = 65536",
              log.lines()[1]);
  }
  EXPECT_EQ(13u + 65535u + 65536u, pyb::len(store.shared()));
  ::shutdown(pair.ours.get(), SHUT_WR);
  // Shutting down our writing side makes the thread's recv return 0 and end its loop. The string
  // may be read only after the join, because the thread appends to it until then.
  drain.join();
  // Each field takes 12 bytes: type 1, key length 1, key 6 and value length 4, with an empty
  // value. With the count that makes 2 + 786420 = 786422 bytes.
  ASSERT_EQ(2u + 65535u * 12u, received.size());  // the second update sent nothing
  EXPECT_EQ("\xff\xff", received.substr(0, 2));
}

// With the peer closed the write fails with EPIPE. It must be reported as a plain SocketError
// carrying that code; AuthentifierSocketClosed is caught first to tell the two apart, since it
// belongs to receiving.
TEST_F(SharedDataTest, FailedWriteIsASocketErrorWithTheStoreUpdated) {
  pair_.peer.close();
  try {
    store_.send_data(py_eval("{'keepalive': 'True'}"));
    FAIL() << "no error";
  } catch (const AuthentifierSocketClosed&) {
    FAIL() << "a failed send is no closed connection";
  } catch (const SocketError& e) {
    EXPECT_EQ(EPIPE, e.code());
  }
  EXPECT_EQ("True", store_.get("keepalive").cast<std::string>());
}

// The listing is sorted by key and broken into one entry per line when it is too long for one,
// whatever order the update had. Only the two password entries are masked; other values keep their
// repr, including the b prefix and the double quotes around a text with an apostrophe.
TEST_F(SharedDataTest, UpdateListingIsTheInterpretersPrettyPrint) {
  ScopedDebug debug(true);
  LogCapture log;
  store_.send_data(py_eval(
      "{'target_password': 'hunter2', 'target_login': 'alice@example', 'target_device': "
      "'srv', 'display_message': 1, 'password': 'x', 'proto_dest': b'RDP', 'quote': \"it's\"}"));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(
      "[DEBUG]: AuthentifierSharedData::send_data (update) =\n"
      "{'display_message': 1,\n"
      " 'password': ********,\n"
      " 'proto_dest': b'RDP',\n"
      " 'quote': \"it's\",\n"
      " 'target_device': 'srv',\n"
      " 'target_login': 'alice@example',\n"
      " 'target_password': ********}",
      log.lines()[0]);
}

// Unlike the listing of send_data, this form does not sort: the password stays second, where the
// update put it. The masking is the same in both.
TEST(Pretty, OneLineKeepsInsertionOrderAndMasks) {
  EXPECT_EQ("{'target_login': 'bob', 'password': ********, 'display_message': 1, "
            "'target_password': ********}",
            pretty::one_line(py_eval("{'target_login': 'bob', 'password': 'pw', "
                                     "'display_message': 1, 'target_password': 'tp'}")));
}

// ---- receive_data ----

class ReceiveTest : public ::testing::Test {
 protected:
  // The receive fixture needs MAGIC for the same reason as the send one, though it is a class of
  // its own because it uses the default kind of socket pair.
  ReceiveTest() { pyb::globals()["MAGIC"] = magicask(); }

  // Lines of one receive of pieces, one piece per read; the peer closes
  // after the last piece when close_at_end.
  void receive(std::vector<std::string> pieces, bool close_at_end = false) {
    // The peer must exist before receive_data is called, since that call blocks until a whole
    // packet has come in.
    ChunkedPeer peer(pair_, std::move(pieces), close_at_end);
    StatusPair status = store_.receive_data();
    EXPECT_TRUE(status.ok);
    EXPECT_EQ("", status.error);
  }

  SocketPair pair_;
  AuthentifierSharedData store_{testing::connection_on(pair_.ours)};
};

// Fixes the order of the lines: first the raw chunk, then the count, then the fields as they are
// decoded, and the key listing last. An asked field has a key line but no value line, and its new
// key goes to the end of the listing.
TEST_F(ReceiveTest, OnePacketWithItsDebugLines) {
  ScopedDebug debug(true);
  LogCapture log;
  receive({packet({value_field("login", "bob"), asked_field("password")})});
  EXPECT_EQ((std::vector<std::string>{
                "[DEBUG]: AuthentifierSharedData::receive_data "
                "[b'\\x00\\x02!\\x05login\\x00\\x00\\x00\\x03bob?\\x08password']",
                "[DEBUG]: received_buffer (nfield) = 2",
                "[DEBUG]: received_buffer (key)   = !login",
                "[DEBUG]: received_buffer (value) = bob",
                "[DEBUG]: received_buffer (key)   = ?password",
                "[DEBUG]: receive_data (is asked): =\n"
                "['module',\n"
                " 'selector_group_filter',\n"
                " 'selector_device_filter',\n"
                " 'selector_proto_filter',\n"
                " 'selector',\n"
                " 'selector_current_page',\n"
                " 'selector_lines_per_page',\n"
                " 'target_login',\n"
                " 'target_device',\n"
                " 'target_host',\n"
                " 'login',\n"
                " 'ip_client',\n"
                " 'proto_dest',\n"
                " 'password']",
            }),
            log.lines());
  EXPECT_EQ("bob", store_.get("login").cast<std::string>());
  EXPECT_TRUE(store_.is_asked("password"));
}

TEST_F(ReceiveTest, KnownKeysOnlyListTheInitialKeys) {
  ScopedDebug debug(true);
  LogCapture log;
  receive({packet({value_field("login", "bob")})});
  // The listing is the last line of a successful call; 'login' was known already, so it is the
  // same list as for a fresh store.
  EXPECT_EQ(kInitialKeyList, log.lines().back());
  EXPECT_EQ(kInitialKeys, keys_of(store_.shared()));
}

// A count of zero is a complete packet: the call returns after two bytes and does not wait for a
// field.
TEST_F(ReceiveTest, EmptyPacketChangesNothing) {
  const std::string before = printed(store_.shared());
  receive({bytes({0, 0})});
  EXPECT_EQ(before, printed(store_.shared()));
}

// Two packets in one read are taken by a single call, with one separator line logged between the
// fields of the first and those of the second.
TEST_F(ReceiveTest, PacketsJoinedInOneReadAreAllTaken) {
  ScopedDebug debug(true);
  LogCapture log;
  receive({packet({value_field("a", "1")}) + packet({value_field("b", "2")})});
  EXPECT_EQ("1", store_.get("a").cast<std::string>());
  EXPECT_EQ("2", store_.get("b").cast<std::string>());
  int several = 0;
  std::size_t key_a = 0, key_b = 0, at = 0;
  for (std::size_t i = 0; i < log.lines().size(); ++i) {
    const std::string& line = log.lines()[i];
    // The comma joins both actions under the if: the line is counted and its index kept only when
    // it matches.
    if (line == "[DEBUG]: received_buffer (several packet)") ++several, at = i;
    if (line == "[DEBUG]: received_buffer (key)   = !a") key_a = i;
    if (line == "[DEBUG]: received_buffer (key)   = !b") key_b = i;
  }
  EXPECT_EQ(1, several);
  EXPECT_LT(key_a, at);
  EXPECT_LT(at, key_b);
}

TEST_F(ReceiveTest, SplitPacketIsReassembled) {
  ScopedDebug debug(true);
  LogCapture log;
  const std::string p = packet({value_field("login", "bob")});
  // The first 9 bytes are the count (2), the type (1), the key length (1) and login (5), so the
  // read ends just before the 4-byte value length. That is why the refill line shows 9 of 9 bytes
  // used and 4 required.
  receive({p.substr(0, 9), p.substr(9)});
  EXPECT_EQ("bob", store_.get("login").cast<std::string>());
  const std::vector<std::string>& lines = log.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ("[DEBUG]: received_buffer (key)   = !login", lines[2]);
  EXPECT_EQ("[DEBUG]: received_buffer (big packet) old = 9 / 9 ; required = 4", lines[3]);
  EXPECT_EQ("[DEBUG]: AuthentifierSharedData::receive_data [b'\\x00\\x00\\x00\\x03bob']",
            lines[4]);
}

// The call ends only where a packet ends exactly at the end of what was read;
// what follows stays in the socket for the next call.
TEST_F(ReceiveTest, CallEndsOnlyAtAPacketBoundary) {
  const std::string first = packet({value_field("a", "1")});
  const std::string second = packet({value_field("b", "2")});
  const std::string third = packet({value_field("c", "3")});
  // The first read ends three bytes into the second packet, after its count and type. The first
  // packet is complete by then, but returning there would strand those three bytes, so the call
  // must go on reading.
  receive({first + second.substr(0, 3), second.substr(3)});
  EXPECT_EQ("2", store_.get("b").cast<std::string>());
  pair_.peer_write(third);
  // get looks at the dict only. The third packet is already waiting in the socket, yet it stays
  // unseen until the next receive.
  EXPECT_TRUE(store_.get("c").is_none());
  // No pieces are needed: the bytes were written directly above and are still in the socket.
  receive({});
  EXPECT_EQ("3", store_.get("c").cast<std::string>());
}

// Covers both directions within one call: an asked field replaces a value received before it, and
// a value replaces an earlier asked field.
TEST_F(ReceiveTest, LaterFieldOfTheSameKeyWins) {
  receive({packet({value_field("password", "pw")}) + packet({asked_field("password")})});
  EXPECT_TRUE(store_.is_asked("password"));
  receive({packet({asked_field("password")}) + packet({value_field("password", "pw")})});
  EXPECT_EQ("pw", store_.get("password").cast<std::string>());
}

TEST_F(ReceiveTest, AnyTypeButAskedIsAValueField) {
  ScopedDebug debug(true);
  LogCapture log;
  // The types 0x00 and 0x7f are read like '!'. The second field also has an empty key and an empty
  // value, both of which are legal and get stored.
  receive({packet({value_field("k", "v", 0x00), value_field("", "", 0x7f)})});
  EXPECT_EQ("v", store_.get("k").cast<std::string>());
  EXPECT_EQ("", store_.get("").cast<std::string>());
  // The key line prints ! for a value field whatever its type byte was, here 0x00.
  EXPECT_EQ("[DEBUG]: received_buffer (key)   = !k", log.lines()[2]);
}

TEST_F(ReceiveTest, NewKeysGoLastInArrivalOrderKnownKeysKeepTheirPlace) {
  // 'zeta' comes twice: its place is that of its first arrival, before 'alpha', and its value is
  // that of the last. 'module' takes the new value in its old place.
  receive({packet({value_field("zeta", "z"), value_field("module", "m"),
                   value_field("alpha", "a"), value_field("zeta", "z2")})});
  std::vector<std::string> keys = kInitialKeys;
  keys.push_back("zeta");
  keys.push_back("alpha");
  EXPECT_EQ(keys, keys_of(store_.shared()));
  EXPECT_EQ("m", store_.get("module").cast<std::string>());
  EXPECT_EQ("z2", store_.get("zeta").cast<std::string>());
}

// Nothing in the dict records how an entry came in, so a value field that carries the sentinel's
// text cannot be told from an asked field afterwards.
TEST_F(ReceiveTest, ValueEqualToTheSentinelCountsAsAsked) {
  receive({packet({value_field("x", std::string(MAGICASK))})});
  EXPECT_TRUE(store_.is_asked("x"));
}

// A failed call leaves the store exactly as it was, even the fields of the
// packets that were complete.
TEST_F(ReceiveTest, FailedCallLeavesTheStoreAsItWas) {
  // The good packet would change 'login' from admin to bob, so a call that merged packet by packet
  // would be caught by the comparison at the end.
  const std::string good = packet({value_field("login", "bob")});
  const std::string second = packet({value_field("a", "1"), value_field("b", "2")});
  // The cut at 12 falls after the second packet's count (2), its whole first field (8) and the
  // type and key length of the next one, so one field of the broken packet is complete too. The
  // byte 0xff cannot occur in UTF-8, and 0xc3 alone lacks the byte that must follow it.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool decode_error;
  } rows[] = {
      {"closed inside the second packet", {good + second.substr(0, 12)}, false},
      {"closed before a byte", {}, false},
      {"closed inside a count", {bytes({0})}, false},
      {"invalid value", {good + packet({value_field("v", "a\xff")})}, true},
      {"invalid key", {good + packet({value_field("\xc3", "v")})}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own pair and store, since the peer closes its end and a failed call may
    // leave the stream inside a packet.
    SocketPair pair;
    AuthentifierSharedData store(testing::connection_on(pair.ours));
    const std::string before = printed(store.shared());
    ChunkedPeer peer(pair, row.pieces, true);
    if (row.decode_error) {
      try {
        store.receive_data();
        ADD_FAILURE() << "no error";
      } catch (const DecodeError& e) {
        // rfind with position 0 only tests whether the text starts with this prefix; the rest of
        // the message differs between the rows.
        EXPECT_EQ(0u, e.report().rfind("UnicodeDecodeError: 'utf-8' codec can't decode", 0));
      }
    } else {
      EXPECT_THROW(store.receive_data(), AuthentifierSocketClosed);
    }
    EXPECT_EQ(before, printed(store.shared()));
  }
}

TEST_F(ReceiveTest, ValueLineMasksPasswords) {
  ScopedDebug debug(true);
  LogCapture log;
  receive({packet({value_field("password", "pw-1"), value_field("target_password", "pw-2")})});
  const std::vector<std::string>& lines = log.lines();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "[DEBUG]: received_buffer (value) = ********"));
  // Searches the whole log, since the chunk line would show the raw bytes even when the value line
  // is masked.
  EXPECT_EQ(std::string::npos, log.all().find("pw-"));
  EXPECT_EQ("pw-1", store_.get("password").cast<std::string>());
}

TEST_F(ReceiveTest, NothingIsLoggedWithDebugOff) {
  ScopedDebug debug(false);
  LogCapture log;
  const std::string p = packet({value_field("login", "bob")});
  // The split at 5 forces a refill and the appended packet forces the several-packets path, so the
  // lines of both are covered with debug off.
  receive({p.substr(0, 5), p.substr(5) + packet({asked_field("x")})});
  EXPECT_TRUE(log.lines().empty());
}

// The announced length of a value costs nothing until its bytes arrive.
TEST_F(ReceiveTest, AnnouncedFourGibibytesCostNothing) {
  // One field with the key 'v' and the announced length ff ff ff ff, which is 4294967295 bytes.
  // Ten bytes follow before the peer closes, so the call has to end as a closed connection rather
  // than fail while reserving room.
  const std::string head = bytes({0, 1, '!', 1, 'v', 0xff, 0xff, 0xff, 0xff});
  ChunkedPeer peer(pair_, {head + "0123456789"}, true);
  EXPECT_THROW(store_.receive_data(), AuthentifierSocketClosed);
  EXPECT_TRUE(store_.get("v").is_none());
}

// A long value is taken straight into its text as it arrives; the fields and
// the packet that follow it in the same reads must still be decoded.
struct LongValueRow {
  const char* name;
  std::string value;
  std::size_t first_piece;  // bytes of the value in the first read
  std::size_t piece;        // bytes of every later read
};

// Appends whole units only, so a multi-byte character is not cut, and the result may be shorter
// than asked: units of 36 bytes fill 3145716 of 3145728. The unit must not be empty, or the loop
// would not end.
std::string long_value(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out.append(unit);
  return out;
}

TEST_F(ReceiveTest, LongValuesArrivingInPiecesAreTakenWholeWithWhatFollows) {
  // In the last row the first read takes 5 bytes of two-byte characters, so it ends in the middle
  // of the third one, and with later reads of 65535 bytes every other read ends inside a character
  // as well. The decoder has to carry the half character over.
  const LongValueRow rows[] = {
      {"ascii, whole reads", long_value("abcdefghijklmnopqrstuvwxyz0123456789", 3 << 20), 1000,
       65536},
      {"ascii, odd reads", long_value("x", (1 << 20) + 7), 1, 40961},
      {"two-byte characters", long_value("\xc3\xa9", 2 << 20), 5, 65535},
  };
  for (const LongValueRow& row : rows) {
    SCOPED_TRACE(row.name);
    SocketPair pair;
    AuthentifierSharedData store(testing::connection_on(pair.ours));
    // Only the size of this is used: count 2, type 1, key length 1, key 3 and value length 4 give
    // 11 bytes ahead of the value, so first_piece counts bytes of the value itself.
    const std::string head = packet({value_field("big", "")}).substr(0, 2 + 1 + 1 + 3 + 4);
    std::string stream = packet({value_field("big", row.value), value_field("after", "x")}) +
                         packet({value_field("next", "y")});
    const std::size_t header = head.size();
    std::vector<std::string> pieces;
    std::size_t at = std::min(stream.size(), header + row.first_piece);
    pieces.push_back(stream.substr(0, at));
    // With the sizes above the last piece holds the end of 'big', the field 'after' and the whole
    // second packet. No read therefore ends between the two packets, and the single receive call
    // below takes both.
    while (at < stream.size()) {
      pieces.push_back(stream.substr(at, row.piece));
      at += row.piece;
    }
    ChunkedPeer peer(pair, pieces, false);
    store.receive_data();
    EXPECT_EQ(row.value, store.get("big").cast<std::string>());
    EXPECT_EQ("x", store.get("after").cast<std::string>());
    EXPECT_EQ("y", store.get("next").cast<std::string>());
  }
}

TEST_F(ReceiveTest, LongValueWithAnInvalidByteFailsAndLeavesTheStore) {
  std::string value = long_value("a", 2 << 20);
  // The bad byte is at offset 1048579, in the middle of the value, so it is met long after the
  // first reads have been decoded. Nothing of the value may be in the store by then.
  value[(1 << 20) + 3] = static_cast<char>(0xff);
  const std::string stream = packet({value_field("big", value)});
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += 65536) pieces.push_back(stream.substr(at, 65536));
  ChunkedPeer peer(pair_, pieces, false);
  EXPECT_THROW(store_.receive_data(), DecodeError);
  EXPECT_TRUE(store_.get("big").is_none());
}

// The refill lines of a long value are those a buffer that holds the whole
// value would write: the offset of the value, then 0 with all that arrived.
TEST_F(ReceiveTest, LongValueLogsTheRefillsOfAWholeBuffer) {
  // The value is 1048676 bytes, and its text starts at offset 9 of the packet. The test fixes the
  // numbers in the refill lines, which must not reveal that the value bypasses the buffer.
  ScopedDebug debug(true);
  LogCapture log;
  const std::string value = long_value("z", (1 << 20) + 100);
  const std::string stream = packet({value_field("v", value)});
  const std::size_t first = 2 + 1 + 1 + 1 + 4 + 10;  // the header and 10 value bytes
  std::vector<std::string> pieces{stream.substr(0, first)};
  for (std::size_t at = first; at < stream.size(); at += 65536) {
    pieces.push_back(stream.substr(at, 65536));
  }
  ChunkedPeer peer(pair_, pieces, false);
  store_.receive_data();
  std::vector<std::string> refills;
  for (const std::string& line : log.lines()) {
    if (line.rfind("[DEBUG]: received_buffer (big packet)", 0) == 0) refills.push_back(line);
  }
  const std::string required = " ; required = " + std::to_string(value.size());
  // The first refill sees the 19 bytes of the first read with the value starting at 9. Later lines
  // start at 0, with the header gone from the count.
  std::vector<std::string> expected{"[DEBUG]: received_buffer (big packet) old = 9 / " +
                                    std::to_string(first) + required};
  std::size_t buffered = 10;
  // Stops short of the last piece, because that one completes the value and needs no further
  // refill. Here 17 pieces follow the first, so 16 lines are expected, beginning with 0 / 65546,
  // which is the first 10 bytes plus 65536.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    buffered += pieces[i].size();
    expected.push_back("[DEBUG]: received_buffer (big packet) old = 0 / " +
                       std::to_string(buffered) + required);
  }
  EXPECT_EQ(expected, refills);
}

// ---- no byte of a password ever reaches the log ----

// Every run of 3 or more bytes of secret, raw and as the chunk line escapes
// non-ASCII bytes (\xNN).
std::vector<std::string> secret_fragments(const std::string& secret) {
  // Takes every start with every length from 3 up: a secret of 4 bytes gives 3 runs, each in both
  // forms. Shorter runs are left out, as one or two bytes can match ordinary log text by chance.
  // For plain ASCII the two forms are equal, which only repeats a search.
  std::vector<std::string> out;
  for (std::size_t begin = 0; begin < secret.size(); ++begin) {
    for (std::size_t len = 3; begin + len <= secret.size(); ++len) {
      std::string raw = secret.substr(begin, len);
      std::string escaped;
      // The unsigned type matters: a negative char would be widened and print as ffffffc3 instead
      // of c3, overflowing the four characters that hex has room for.
      for (unsigned char c : raw) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
          escaped.push_back(static_cast<char>(c));
        } else {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          escaped += hex;
        }
      }
      out.push_back(raw);
      out.push_back(escaped);
    }
  }
  return out;
}

TEST(PasswordLeak, NoPasswordByteReachesTheLogWhateverTheChunking) {
  // Characters that no line of the channel writes on its own.
  const std::string password = "Qz\xc3\xb1\xe2\x82\xac" "7Jv~\xc5\xbd" "x";
  const std::string target = "\xe6\x97\xa5Kq\xc3\xb8" "9W";
  // The password comes twice, the second time with type 0x00, and the target password is first
  // asked and then given. Masking must therefore follow the key and not the type byte, and must
  // hold in a second packet too.
  const std::string stream =
      packet({value_field("login", "bob"), value_field("password", password),
              asked_field("target_password")}) +
      packet({value_field("target_password", target), value_field("password", password, 0x00),
              value_field("note", "n")});
  std::vector<std::vector<std::string>> chunkings;
  // Tries every place where one cut can fall, including inside the count, a key, a length or a
  // multi-byte character of the secret. The chunking added after the loop delivers one byte per
  // read.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    chunkings.push_back({stream.substr(0, cut), stream.substr(cut)});
  }
  std::vector<std::string> singles;
  for (char c : stream) singles.emplace_back(1, c);
  chunkings.push_back(singles);

  std::vector<std::string> fragments = secret_fragments(password);
  for (const std::string& f : secret_fragments(target)) fragments.push_back(f);

  ScopedDebug debug(true);
  for (const auto& chunks : chunkings) {
    SCOPED_TRACE("first chunk of " + std::to_string(chunks[0].size()) + " bytes, " +
                 std::to_string(chunks.size()) + " chunks");
    SocketPair pair;
    LogCapture log;
    AuthentifierSharedData store(testing::connection_on(pair.ours));
    {
      // A chunk that ends where the first packet ends ends the call there;
      // the next call takes the rest.
      ChunkedPeer peer(pair, chunks, false);
      // One call is not enough for every cut, so the loop goes on until the peer has no pieces
      // left.
      do {
        store.receive_data();
      } while (peer.pieces_left() > 0);
    }
    // The store gets the real values: masking touches the log only.
    EXPECT_EQ(password, store.get("password").cast<std::string>());
    EXPECT_EQ(target, store.get("target_password").cast<std::string>());
    // And the log has not lost the rest: the chunk lines are all there.
    std::size_t chunk_lines = 0;
    // The opening bracket in the prefix selects the chunk lines. Their number must equal the
    // number of pieces, or a log that dropped chunks altogether would pass the search for leaks.
    for (const std::string& line : log.lines()) {
      if (line.rfind("[DEBUG]: AuthentifierSharedData::receive_data [", 0) == 0) ++chunk_lines;
    }
    EXPECT_EQ(chunks.size(), chunk_lines);
    const std::string all = log.all();
    for (const std::string& fragment : fragments) {
      ASSERT_EQ(std::string::npos, all.find(fragment)) << "leaked: " << fragment << "\n" << all;
    }
  }
  // The sender's listing masks them too.
  SocketPair pair;
  AuthentifierSharedData store(testing::connection_on(pair.ours));
  LogCapture log;
  pyb::dict update;
  update["password"] = pyb::str(password);
  update["target_password"] = pyb::str(target);
  // The same fragments are searched in the lines of send_data, which start from interpreter texts
  // and not from received bytes.
  store.send_data(update);
  for (const std::string& fragment : fragments) {
    ASSERT_EQ(std::string::npos, log.all().find(fragment)) << fragment;
  }
}


// A value that is not UTF-8: the decoding error of a password names no byte
// of it, wherever the chunks end; another key's error keeps the
// interpreter's message. Nothing of the value reaches the log either way.
TEST(PasswordLeak, DecodeErrorOfAPasswordNamesNoByteOfItWhateverTheChunking) {
  // The byte 0xe9 opens a three-byte sequence, and J cannot continue it, so decoding fails at
  // position 2, counted from the start of the value.
  const std::string value = "Qz\xe9Jv";  // 0xe9 then 'J': a bad continuation
  const std::string interpreter =
      "'utf-8' codec can't decode byte 0xe9 in position 2: invalid continuation byte";
  const struct {
    const char* key;
    std::string message;
  } rows[] = {
      {"password", "'utf-8' codec can't decode byte ******** in position 2: "
                   "invalid continuation byte"},
      {"target_password", "'utf-8' codec can't decode byte ******** in position 2: "
                          "invalid continuation byte"},
      {"note", interpreter},
  };
  // The bad byte as any line could show it, and the value's other bytes.
  const std::vector<std::string> secret_bytes = {"\xe9", "\\xe9", "0xe9", "xe9", "Qz", "Jv"};
  for (const auto& row : rows) {
    const std::string stream =
        packet({value_field("login", "bob"), value_field(row.key, value)});
    const std::size_t value_at = stream.size() - value.size();
    for (bool debug : {false, true}) {
      // Runs up to and including the full size, so the last round delivers everything in one read.
      // The message and its position must be the same for every cut, also where the bad byte and
      // the J arrive in different reads.
      for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(std::string(row.key) + (debug ? ", debug on" : ", debug off") +
                     ", first chunk of " + std::to_string(cut) + " bytes");
        ScopedDebug scoped(debug);
        SocketPair pair;
        AuthentifierSharedData store(testing::connection_on(pair.ours));
        LogCapture log;
        std::vector<std::string> pieces{stream.substr(0, cut)};
        if (cut < stream.size()) pieces.push_back(stream.substr(cut));
        ChunkedPeer peer(pair, pieces, false);
        std::string report;
        try {
          store.receive_data();
          ADD_FAILURE() << "no error";
        } catch (const DecodeError& e) {
          report = e.report();
        }
        EXPECT_EQ("UnicodeDecodeError: " + row.message, report);
        EXPECT_TRUE(store.get(row.key).is_none());
        // The error's report is searched with the log, since whoever catches the error may print
        // it.
        const std::string all = log.all() + report;
        // Picks out the password rows, whose expected message is the masked one. For 'note' the
        // byte is allowed to show.
        if (row.message != interpreter) {
          for (const std::string& shown : secret_bytes) {
            EXPECT_EQ(std::string::npos, all.find(shown)) << "leaked: " << shown << "\n" << all;
          }
          // Each chunk that holds bytes of the value shows the mask instead.
          if (debug && cut < value_at + value.size()) {
            EXPECT_NE(std::string::npos, all.find("********")) << all;
          }
        } else if (debug) {
          // The chunk line shows another key's value: what the checks above look for.
          EXPECT_NE(std::string::npos, all.find("\\xe9")) << all;
        }
      }
    }
  }
}

// The same for a long password, taken straight into its text as it arrives.
TEST(PasswordLeak, DecodeErrorOfALongPasswordNamesNoByteOfIt) {
  std::string value(std::size_t{2} << 20, 'a');
  // Offset 1048579 is reached only after many reads of 65536 bytes. The reported position must
  // still count from the start of the value and not from the start of the read that holds the bad
  // byte.
  const std::size_t bad = (std::size_t{1} << 20) + 3;
  value[bad] = static_cast<char>(0xe9);
  const std::string position = " in position " + std::to_string(bad) + ": ";
  const struct {
    const char* key;
    std::string message;
  } rows[] = {
      {"password", "'utf-8' codec can't decode byte ********" + position +
                       "invalid continuation byte"},
      {"big", "'utf-8' codec can't decode byte 0xe9" + position + "invalid continuation byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    SocketPair pair;
    AuthentifierSharedData store(testing::connection_on(pair.ours));
    const std::string stream = packet({value_field(row.key, value)});
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
      pieces.push_back(stream.substr(at, 65536));
    }
    // The peer stays open, so the call can only end through the decoding error and not through a
    // closed connection.
    ChunkedPeer peer(pair, pieces, false);
    try {
      store.receive_data();
      ADD_FAILURE() << "no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ("UnicodeDecodeError: " + row.message, e.report());
    }
  }
}

// A password without a UTF-8 form fails to send with an error that names no
// character of it; the update line masks it as always.
TEST(PasswordLeak, EncodeErrorOfAPasswordNamesNoCharacterOfIt) {
  ScopedDebug debug(true);
  SocketPair pair;
  AuthentifierSharedData store(testing::connection_on(pair.ours));
  LogCapture log;
  std::string report;
  try {
    // The doubled backslash lets the interpreter see the escape of a lone surrogate, a character
    // that a text may hold but UTF-8 cannot express. It is at position 2, which the message may
    // give, while the character itself must be masked.
    store.send_data(py_eval("{'target_password': 'Qz\\udce9Jv', 'target_host': 'h'}"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    report = e.report();
  }
  EXPECT_EQ("UnicodeEncodeError: 'utf-8' codec can't encode character '********' in "
            "position 2: surrogates not allowed",
            report);
  const std::string all = log.all() + report;
  for (const char* shown : {"udce9", "\xe9", "Qz", "Jv"}) {
    EXPECT_EQ(std::string::npos, all.find(shown)) << shown << "\n" << all;
  }
}


// A call that fails inside a packet drops what it read of it; the next call
// begins inside that packet and takes whatever bytes follow, here those of a
// password, for counts, keys and values. None of them reaches the log or an
// error's message, and once a packet begins where a call begins, lines show
// values again.
TEST(PasswordLeak, CallThatBeginsInsideAPacketShowsNoneOfItsBytes) {
  // Bytes a user could type, which read as a packet: one field "Qz7" = "Jv9".
  const std::string framed = bytes({0, 1, '!', 3}) + "Qz7" + bytes({0, 0, 0, 3}) + "Jv9";
  // The same with a byte that does not decode in that "key".
  const std::string undecodable = bytes({0, 1, '!', 3}) + "Q\xe9z" + bytes({0, 0, 0, 3}) + "Jv9";
  // Both passwords are 14 bytes: count 2, type 1, key length 1, key 3, value length 4 and value 3.
  // In the third row the rest starts two bytes earlier, with 00 0e from the password's own length,
  // so it is read as a count of 14; the fields that this promises do not arrive before the peer
  // closes.
  const struct {
    const char* name;
    std::string password;
    std::size_t rest;  // how many bytes of the first packet the second call gets
    const char* outcome;
  } rows[] = {
      {"rest is the password, read as a packet", framed, framed.size(), "stored"},
      {"rest is the password, not UTF-8 as a key", undecodable, undecodable.size(),
       "decode error"},
      {"rest begins inside the length", framed, framed.size() + 2, "closed"},
      {"rest begins inside the key", framed, framed.size() + 7, "closed"},
  };
  const std::vector<std::string> shown = {"Qz7", "Jv9", "Q\xe9z", "\xe9", "xe9", "Qz", "Jv"};
  for (const auto& row : rows) {
    for (bool debug : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (debug ? ", debug on" : ", debug off"));
      ScopedDebug scoped(debug);
      SocketPair pair;
      AuthentifierSharedData store(testing::connection_on(pair.ours));
      LogCapture log;
      // The invalid login makes the first call fail while the password is still on its way. That
      // leaves the stream inside the packet, at a distance from its end that the row sets.
      const std::string first =
          packet({value_field("login", "\xff"), value_field("password", row.password)});
      const std::string cut = first.substr(0, first.size() - row.rest);
      const std::string rest = first.substr(first.size() - row.rest);
      const std::string after = packet({value_field("login", "bob")});
      std::vector<std::string> reports;
      {
        // Three reads, one for each receive call in the rows that recover. Closing at the end is
        // needed by the other rows, which would otherwise wait for bytes that do not come.
        ChunkedPeer peer(pair, {cut, rest, after}, true);
        EXPECT_THROW(store.receive_data(), DecodeError);  // "login" is not UTF-8
        try {
          store.receive_data();
          EXPECT_STREQ("stored", row.outcome);
        } catch (const DecodeError& e) {
          EXPECT_STREQ("decode error", row.outcome);
          reports.push_back(e.report());
        } catch (const AuthentifierSocketClosed&) {
          EXPECT_STREQ("closed", row.outcome);
        }
        // In the closed rows the misread fields also swallowed the next packet, so there is
        // nothing left to receive.
        if (std::string(row.outcome) != "closed") {
          // The stream is back at a packet's start: the next packet is shown.
          store.receive_data();
          EXPECT_EQ("bob", store.get("login").cast<std::string>());
          if (debug) {
            const std::vector<std::string>& lines = log.lines();
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                             "[DEBUG]: received_buffer (value) = bob"));
          }
        }
      }
      if (std::string(row.outcome) == "decode error") {
        ASSERT_EQ(1u, reports.size());
        // The bad byte is the second of the three taken for a key, hence position 1. It is masked
        // although the call saw no password key, because the call began inside a packet.
        EXPECT_EQ("UnicodeDecodeError: 'utf-8' codec can't decode byte ******** in position 1: "
                  "invalid continuation byte",
                  reports[0]);
      }
      if (std::string(row.outcome) == "stored") {
        // The store takes what the call read, as always; the log shows none of it.
        EXPECT_EQ("Jv9", store.get("Qz7").cast<std::string>());
        if (debug) {
          EXPECT_NE(std::string::npos, log.all().find("[DEBUG]: received_buffer (key)   = !********"));
          EXPECT_NE(std::string::npos, log.all().find("[DEBUG]: received_buffer (value) = ********"));
          // This line was logged by the third call, which began at a packet's start. A key stored
          // by the call before it still has to be masked in the listing, so the store must
          // remember such keys beyond the call that read them.
          EXPECT_NE(std::string::npos, log.lines().back().find(" 'proto_dest',\n ********]"))
              << log.lines().back();
        }
      }
      // Log and error reports are searched as one text, in the rows with debug off as well, where
      // only the reports could show anything.
      std::string all = log.all();
      for (const std::string& r : reports) all += r + "\n";
      for (const std::string& fragment : shown) {
        EXPECT_EQ(std::string::npos, all.find(fragment)) << "leaked: " << fragment << "\n" << all;
      }
    }
  }
}

}  // namespace
}  // namespace rizizuze::channel
