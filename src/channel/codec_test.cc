#include "channel/codec.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include "base/errors.h"
#include "channel/channel_test_util.h"
#include "channel/shared_data.h"

namespace rizizuze::channel::codec {
namespace {

namespace pyb = pybind11;
using testing::py_eval;
using testing::py_exec;

// Returns the joined fields without the two-byte field count, which is why an empty mapping gives
// an empty string here.
std::string body_of(const std::string& update_expr) {
  pyb::object update = py_eval(update_expr);
  std::vector<Entry> entries = entries_of(update);
  return join_body(encode_fields(entries));
}

std::vector<std::string> key_order(const std::string& update_expr) {
  pyb::object update = py_eval(update_expr);
  std::vector<Entry> entries = entries_of(update);
  std::vector<std::string> keys;
  // Keys are copied into owned strings, so the result does not depend on the local entries and
  // fields.
  for (const Field& f : encode_fields(entries)) keys.emplace_back(f.key);
  return keys;
}

TEST(Codec, FieldOrderIsAskedFirstThenKeyBytes) {
  // The interpreter's globals must hold the marker before a row's expression can name MAGIC.
  pyb::globals()["MAGIC"] = magicask();
  const struct {
    const char* name;
    const char* update;
    std::vector<std::string> order;
  } rows[] = {
      {"text keys", "{'module': 'a', 'selector': 'b', 'login': 'c'}",
       {"login", "module", "selector"}},
      {"prefix first", "{'selector_current_page': '1', 'selector': '1'}",
       {"selector", "selector_current_page"}},
      {"digit, capital, underscore, small", "{'a': 1, '_b': 1, 'Z': 1, '9': 1}",
       {"9", "Z", "_b", "a"}},
      {"asked before values", "{'display_message': 'x', 'target_password': MAGIC}",
       {"target_password", "display_message"}},
      {"bytes, not code points", "{'\\u00e9': 1, '\\uffff': 1, '\\U0001f600': 1, 'z': 1}",
       {"z", "\xc3\xa9", "\xef\xbf\xbf", "\xf0\x9f\x98\x80"}},
      {"empty key first", "{'a': 1, '': 1}", {"", "a"}},
  };
  // Each row gives its keys out of order where it can. In the third, bytes 0x39, 0x5A, 0x5F and
  // 0x61 give 9, Z, _b, a. A shorter key sorts before a longer one it begins.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.order, key_order(row.update));
  }
}

// Non-text values travel as the interpreter's text form of them.
TEST(Codec, ValuesTravelAsTheirTextForm) {
  // __str__ and __repr__ differ so that the back-end row shows which one supplies the wire text:
  // it must be __str__.
  py_exec(
      "class BackendValue:\n"
      "    def __str__(self): return 'from-backend'\n"
      "    def __repr__(self): return 'BackendValue()'\n");
  const struct {
    const char* name;
    const char* value;
    std::string wire;
  } rows[] = {
      {"integer 1", "1", "1"},
      {"large integer", "12345678901234567890", "12345678901234567890"},
      {"true", "True", "True"},
      {"false", "False", "False"},
      {"none", "None", "None"},
      {"byte string", "b'ab'", "b'ab'"},
      {"float", "1.5", "1.5"},
      {"back-end object", "BackendValue()", "from-backend"},
      {"text", "'plain'", "plain"},
      {"accented", "'\\u00e9'", "\xc3\xa9"},
      {"empty text", "''", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Field f = toval(py_eval("'k'"), py_eval(row.value));
    EXPECT_TRUE(f.valued);
    EXPECT_EQ(row.wire, std::string(f.value));
  }
}

TEST(Codec, BodyLayout) {
  pyb::globals()["MAGIC"] = magicask();
  // The explicit size keeps the NUL bytes of the length in the string. The literal is split before
  // "admin" because a hex escape takes every hex digit that follows, so the 'a' and 'd' would join
  // \x05. An asked field ends after its key, giving 10 bytes; the login field adds 1 + 1 + 5 + 4 +
  // 5 = 16.
  EXPECT_EQ(std::string("\x3f\x08password\x21\x05login\0\0\0\x05" "admin", 26),
            body_of("{'login': 'admin', 'password': MAGIC}"));
  EXPECT_EQ(std::string("\x21\x0f" "display_message\0\0\0\x01" "1", 22),
            body_of("{'display_message': 1}"));
  // Lengths count UTF-8 bytes, not characters: one accented letter gives 2 in both the key length
  // and the value length.
  EXPECT_EQ(std::string("\x21\x02\xc3\xa9\0\0\0\x02\xc3\xa9", 10), body_of("{'\\u00e9': '\\u00e9'}"));
  // An empty key and an empty value are legal, and both lengths are still written.
  EXPECT_EQ(std::string("\x21\x00\0\0\0\0", 6), body_of("{'': ''}"));
  EXPECT_EQ("", body_of("{}"));
}

// A key length has one byte on the wire, so 255 bytes is the longest key. The limit applies to the
// encoded form: 128 two-byte characters make 256 bytes and fail, while 127 make 254 and pass.
TEST(Codec, KeyAndValueErrors) {
  py_exec(
      "class BadStr:\n"
      "    def __str__(self): raise ValueError('no text form')\n");
  const struct {
    const char* name;
    const char* key;
    const char* value;
    const char* kind;
  } rows[] = {
      {"integer key", "5", "'v'", "Error"},
      {"bytes key", "b'k'", "'v'", "Error"},
      {"256-byte key", "'k' * 256", "'v'", "Error"},
      {"128 two-byte characters", "'\\u00e9' * 128", "'v'", "Error"},
      {"lone surrogate key", "'\\udc80'", "'v'", "UnicodeEncodeError"},
      {"lone surrogate value", "'k'", "'a\\udc80'", "UnicodeEncodeError"},
      {"failing text form", "'k'", "BadStr()", "ValueError"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // SocketError derives from Error, so its handler must come first or the general one would take
    // it. The failures recorded here are non-fatal, so the remaining rows still run.
    try {
      toval(py_eval(row.key), py_eval(row.value));
      ADD_FAILURE() << "no error";
    } catch (const SocketError&) {
      ADD_FAILURE() << "a socket error";
    } catch (const Error& e) {
      // kind() is virtual, so this tells a plain Error from an interpreter error that carries its
      // Python type name.
      EXPECT_STREQ(row.kind, e.kind());
    }
  }
  EXPECT_EQ(255u, toval(py_eval("'k' * 255"), py_eval("''")).key.size());
  EXPECT_EQ(254u, toask(py_eval("'\\u00e9' * 127")).key.size());
  EXPECT_THROW(toask(py_eval("'k' * 256")), Error);
}

TEST(Codec, CountLimits) {
  // Without the explicit size the literal would end at its first NUL and compare as an empty
  // string.
  EXPECT_EQ(std::string("\0\0", 2), encode_count(0));
  EXPECT_EQ("\xff\xff", encode_count(65535));
  // 65536 needs a third byte, so it must be refused rather than wrap to 0.
  EXPECT_THROW(encode_count(65536), Error);
}

// The class offers nothing but items(), a generator that counts its calls. Entries must come out
// as b, a, because sorting belongs to encode_fields and not to entries_of.
TEST(Codec, EntriesOfAnyMappingAreTakenOnceInItsOrder) {
  py_exec(
      "class Mapping:\n"
      "    calls = 0\n"
      "    def items(self):\n"
      "        Mapping.calls += 1\n"
      "        yield ('b', 1)\n"
      "        yield ('a', 2)\n");
  std::vector<Entry> entries = entries_of(py_eval("Mapping()"));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("b", entries[0].first.cast<std::string>());
  EXPECT_EQ(2, entries[1].second.cast<int>());
  EXPECT_EQ(1, py_eval("Mapping.calls").cast<int>());
  // An integer has no items(), which must surface as an Error.
  EXPECT_THROW(entries_of(py_eval("42")), Error);
}

TEST(Codec, DecodeIsStrictUtf8) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;  // none: a decoding error
  } rows[] = {
      {"ascii", "login", "login"},
      {"empty", "", ""},
      {"nul inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two-byte", "\xc3\xa9", "\xc3\xa9"},
      {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"lone 0xff", "\xff", std::nullopt},
      {"truncated", "\xc3", std::nullopt},
      {"overlong", "\xc0\x80", std::nullopt},
      {"surrogate", "\xed\xa0\x80", std::nullopt},
      {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
  };
  // The failing rows cover different rules: C0 80 is a two-byte spelling of NUL, ED A0 80 would be
  // U+D800, and F4 90 80 80 would be U+110000.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // This asks whether a text is expected, not whether it is non-empty, so the empty row still
    // takes the success path.
    if (row.text) {
      EXPECT_EQ(*row.text, decode_utf8(row.bytes.data(), row.bytes.size()).cast<std::string>());
      continue;
    }
    try {
      decode_utf8(row.bytes.data(), row.bytes.size());
      ADD_FAILURE() << "no error";
    } catch (const DecodeError& e) {
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // rest of the message is left open.
      EXPECT_EQ(0u, e.report().rfind("UnicodeDecodeError: 'utf-8' codec can't decode", 0))
          << e.report();
    }
  }
}

// ---- codec errors of password values name no byte of them ----

// The interpreter's own message for the codec error of data.
std::string interpreter_message(const char* function, pyb::handle data) {
  py_exec(
      "def decode_message(b):\n"
      "    try:\n"
      "        b.decode('utf-8')\n"
      "    except UnicodeDecodeError as e:\n"
      "        return str(e)\n"
      "def encode_message(t):\n"
      "    try:\n"
      "        t.encode('utf-8')\n"
      "    except UnicodeEncodeError as e:\n"
      "        return str(e)\n");
  return pyb::globals()[function](data).cast<std::string>();
}

// What a password value's message is: the interpreter's, with the mask where
// it names the one byte or character that failed.
std::string masked(std::string message, const std::string& shown) {
  std::size_t at = message.find(shown);
  if (at != std::string::npos) message.replace(at, shown.size(), "********");
  return message;
}

std::string hex_byte(unsigned char c) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "0x%02x", c);
  return hex;
}

TEST(Codec, DecodeErrorOfASecretValueMasksTheByteAtEveryPosition) {
  const std::string value = "Qz7Jv";
  const struct {
    const char* name;
    std::string bad;
    bool one_byte;  // the interpreter names the byte
  } rows[] = {
      {"lone 0xe9", "\xe9", true},
      {"0xff", "\xff", true},
      {"continuation byte alone", "\x80", true},
      {"three-byte start cut after two", "\xe2\x82", false},
  };
  for (const auto& row : rows) {
    for (std::size_t at = 0; at <= value.size(); ++at) {
      const std::string bytes = value.substr(0, at) + row.bad + value.substr(at);
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(at));
      const std::string plain =
          interpreter_message("decode_message", pyb::bytes(bytes.data(), bytes.size()));
      const std::string shown_byte = hex_byte(static_cast<unsigned char>(row.bad[0]));
      ASSERT_EQ(row.one_byte, plain.find("byte " + shown_byte) != std::string::npos) << plain;
      for (bool secret : {false, true}) {
        try {
          decode_utf8(bytes.data(), bytes.size(), secret);
          ADD_FAILURE() << "no error";
        } catch (const DecodeError& e) {
          const std::string expected = secret ? masked(plain, shown_byte) : plain;
          EXPECT_EQ(expected, e.what());
          EXPECT_EQ("UnicodeDecodeError: " + expected, e.report());
          if (secret) {
            EXPECT_EQ(std::string::npos, e.report().find("0x")) << e.report();
            EXPECT_EQ(row.one_byte, e.report().find("********") != std::string::npos);
          }
        }
        EXPECT_FALSE(PyErr_Occurred());
      }
    }
  }
}

TEST(Codec, EncodeErrorOfASecretValueMasksTheCharacter) {
  const struct {
    const char* name;
    const char* value;
    const char* shown;  // how the interpreter names the character; empty: a run
  } rows[] = {
      {"escaped byte", "'p\\udcffw'", "\\udcff"},
      {"lone surrogate", "'\\ud800pw'", "\\ud800"},
      {"two surrogates in a row", "'p\\udcff\\udcfew'", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pyb::object value = py_eval(row.value);
    const std::string plain = interpreter_message("encode_message", value);
    for (const char* key : {"target_password", "password", "target_host"}) {
      SCOPED_TRACE(key);
      const bool secret = std::string(key) != "target_host";
      std::string expected = plain;
      if (secret && row.shown[0] != '\0') {
        expected = masked(plain, row.shown);
        ASSERT_NE(plain, expected);
        EXPECT_NE(std::string::npos, expected.find("character '********'")) << expected;
      }
      try {
        toval(py_eval(std::string("'") + key + "'"), value);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_STREQ("UnicodeEncodeError", e.kind());
        if (secret) {
          EXPECT_EQ("UnicodeEncodeError: " + expected, e.report());
        } else {
          EXPECT_NE(std::string::npos, e.report().find(expected)) << e.report();
        }
      }
    }
  }
}

}  // namespace
}  // namespace rizizuze::channel::codec
