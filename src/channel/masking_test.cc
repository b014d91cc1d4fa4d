#include "channel/masking.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include "channel/channel_test_util.h"

namespace rizizuze::channel {
namespace {

namespace pyb = pybind11;
using testing::asked_field;
using testing::bytes;
using testing::packet;
using testing::py_eval;
using testing::value_field;

std::string python_repr(const std::string& data) {
  return py_eval("repr")(pyb::bytes(data)).cast<std::string>();
}

std::string shown(const std::string& chunk) {
  ChunkMasker masker;
  return masker.shown_form(chunk);
}

// Without password fields the shown form is the interpreter's own bytes
// literal, quote choice included.
TEST(ChunkMasker, ShownFormIsTheBytesLiteral) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const struct {
    const char* name;
    std::string chunk;
  } rows[] = {
      {"asked login", packet({asked_field("login")})},
      {"value with escapes", packet({value_field("k", "a\\b\tc\nd\re\x7f\x80\xff")})},
      {"single quote only", packet({value_field("k", "it's")})},
      {"double quote only", packet({value_field("k", "say \"hi\"")})},
      {"both quotes", packet({value_field("k", "it's \"x\"")})},
      {"every byte", every_byte},
      {"lone quote", "'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(python_repr(row.chunk), shown(row.chunk));
  }
  EXPECT_EQ("b'\\x00\\x01?\\x05login'", shown(bytes({0, 1, '?', 5}) + "login"));
}

// A stream of packets with, for every byte, whether it belongs to a password
// value, and where an empty password value ends (it shows as one mask too).
struct Stream {
  std::string data;
  std::vector<bool> secret;
  std::vector<std::size_t> empty_ends;  // index of the last length byte

  void plain(const std::string& part) {
    data += part;
    secret.resize(data.size(), false);
  }
  void field(const std::string& key, const std::string& value, bool is_secret, int type = '!') {
    std::string whole = value_field(key, value, type);
    std::string head = whole.substr(0, whole.size() - value.size());
    plain(head);
    if (is_secret && value.empty()) empty_ends.push_back(data.size() - 1);
    data += value;
    secret.resize(data.size(), is_secret);
  }
};

Stream mixed_stream() {
  Stream s;
  s.plain(bytes({0, 6}));
  s.field("password", "pw\xc3\xa9'1", true);
  s.field("login", "bob", false);
  s.plain(asked_field("password"));
  s.field("target_password", "", true);
  s.field("password", "zero-type", true, 0x00);
  s.field("passwordx", "not secret", false);
  s.plain(bytes({0, 0}));  // an empty packet between two others
  s.plain(bytes({0, 2}));
  s.field("target_password", "\"secret\"2", true);
  s.field("note", "it's", false);
  return s;
}

// Checks one chunking: every chunk shows the bytes that are not secret,
// exactly, and one mask per run of secret bytes (or empty secret value).
void check_chunking(const Stream& s, const std::vector<std::size_t>& cuts) {
  ChunkMasker masker;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : s.data.size();
    std::string chunk = s.data.substr(begin, end - begin);
    std::string form = masker.shown_form(chunk);
    std::string expected_shown;
    std::size_t expected_masks = 0;
    for (std::size_t p = begin; p < end; ++p) {
      if (!s.secret[p]) {
        expected_shown.push_back(s.data[p]);
      } else if (p == begin || !s.secret[p - 1]) {
        ++expected_masks;
      }
    }
    for (std::size_t e : s.empty_ends) expected_masks += (e >= begin && e < end) ? 1 : 0;

    std::size_t masks = 0;
    std::string without_masks = form;
    for (std::size_t at; (at = without_masks.find(kMaskText)) != std::string::npos;) {
      without_masks.erase(at, kMaskText.size());
      ++masks;
    }
    EXPECT_EQ(expected_masks, masks) << form;
    pyb::object literal = pyb::module_::import("ast").attr("literal_eval")(without_masks);
    EXPECT_EQ(expected_shown, literal.cast<std::string>()) << form;
    begin = end;
  }
}

TEST(ChunkMasker, MasksPasswordValuesWhateverTheChunking) {
  const Stream s = mixed_stream();
  SCOPED_TRACE("whole");
  check_chunking(s, {});
  for (std::size_t cut = 1; cut < s.data.size(); ++cut) {
    SCOPED_TRACE("two chunks cut at " + std::to_string(cut));
    check_chunking(s, {cut});
  }
  std::vector<std::size_t> every;
  for (std::size_t cut = 1; cut < s.data.size(); ++cut) every.push_back(cut);
  SCOPED_TRACE("one byte per chunk");
  check_chunking(s, every);
  for (std::size_t a = 1; a < s.data.size(); a += 3) {
    for (std::size_t b = a + 1; b < s.data.size(); b += 5) {
      SCOPED_TRACE("three chunks cut at " + std::to_string(a) + ", " + std::to_string(b));
      check_chunking(s, {a, b});
    }
  }
}

// The framing is followed whether a chunk is rendered or not, so a chunk
// line shows the same after chunks that were only followed; the masker knows
// where each packet begins.
TEST(ChunkMasker, FollowedChunksKeepTheFraming) {
  const Stream s = mixed_stream();
  // The packets of mixed_stream: six fields, an empty one, then two fields.
  const std::size_t first_end = s.data.find(bytes({0, 0, 0, 2}), 2) + 2;
  const std::vector<std::size_t> starts = {0, first_end - 2, first_end, s.data.size()};
  for (std::size_t cut = 0; cut <= s.data.size(); ++cut) {
    SCOPED_TRACE("followed up to " + std::to_string(cut));
    ChunkMasker followed;
    followed.follow(s.data.substr(0, cut));
    const bool at_start =
        std::find(starts.begin(), starts.end(), cut) != starts.end();
    EXPECT_EQ(at_start, followed.at_packet_start());
    ChunkMasker rendered;
    rendered.shown_form(s.data.substr(0, cut));
    EXPECT_EQ(rendered.shown_form(s.data.substr(cut)), followed.shown_form(s.data.substr(cut)));
  }
}

TEST(ChunkMasker, WholeFieldShowsOneBareMask) {
  EXPECT_EQ("b'\\x00\\x01!\\x08password\\x00\\x00\\x00\\x03********'",
            shown(packet({value_field("password", "abc")})));
  // An asked password has no value to mask.
  EXPECT_EQ("b'\\x00\\x01?\\x08password'", shown(packet({asked_field("password")})));
}

// A quote inside a masked value must not choose the quote of the literal.
TEST(ChunkMasker, QuoteIsChosenFromShownBytesOnly) {
  std::string form = shown(packet({value_field("password", "it's")}));
  EXPECT_EQ("b'\\x00\\x01!\\x08password\\x00\\x00\\x00\\x04********'", form);
}

TEST(Masking, SecretKeys) {
  EXPECT_TRUE(is_secret_key("password"));
  EXPECT_TRUE(is_secret_key("target_password"));
  EXPECT_FALSE(is_secret_key("Password"));
  EXPECT_FALSE(is_secret_key("passwords"));
  EXPECT_FALSE(is_secret_key(""));
  EXPECT_EQ("********", kMaskText);
}

}  // namespace
}  // namespace rizizuze::channel
