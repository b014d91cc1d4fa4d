/*
 * Checks that ensureUtf decodes byte strings with the named encoding and hands any other value
 * back untouched; the method is static, so no session or connection is needed.
 */
#include "session/passthrough.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

namespace rizizuze::session {
namespace {

namespace pyb = pybind11;

TEST(ACLPassthrough, EnsureUtfDropsBytesThatDoNotDecode) {
  // The literal is split because the hex escape would otherwise take the b as one more digit.
  pyb::object decoded = ACLPassthrough::ensureUtf(pyb::bytes("a\xff" "b", 3));
  ASSERT_TRUE(pyb::isinstance<pyb::str>(decoded));
  EXPECT_EQ(decoded.cast<std::string>(), "ab");
}

TEST(ACLPassthrough, EnsureUtfDecodesWithTheGivenEncoding) {
  pyb::object decoded = ACLPassthrough::ensureUtf(pyb::bytes("\xe9t\xe9", 3), "latin-1");
  EXPECT_EQ(decoded.cast<std::string>(), "\xc3\xa9t\xc3\xa9");
}

TEST(ACLPassthrough, EnsureUtfReturnsOtherValuesUnchanged) {
  for (const char* expression : {"'d\\xe9j\\xe0'", "42", "None", "[b'x']"}) {
    SCOPED_TRACE(expression);
    pyb::object value = pyb::eval(expression);
    // is() compares identity, so even an equal copy would fail.
    EXPECT_TRUE(ACLPassthrough::ensureUtf(value).is(value));
  }
}

}  // namespace
}  // namespace rizizuze::session
