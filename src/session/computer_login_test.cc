/*
 * Checks split_computer_login against two tables: logins that must split into exact user and
 * computer parts, and logins that must give nothing.
 */
#include "session/computer_login.h"

#include <gtest/gtest.h>

#include <string>

#include "channel/shared_data.h"

namespace rizizuze::session {
namespace {

TEST(ComputerLogin, GoodLoginsSplitIntoUserAndComputer) {
  struct Row {
    const char* login;
    const char* user;
    const char* computer;
  };
  const Row rows[] = {
      {"a/b", "a", "b"},
      {"a/b/c", "a", "b/c"},
      {"/a/b", "/a", "b"},
      {"a//b", "a", "/b"},
      {"a/b/", "a", "b/"},
      {"a/b\n", "a", "b"},
      {"alice/srv01.example", "alice", "srv01.example"},
      {"a\r/b\r", "a\r", "b\r"},
      {"\xc3\xa9l\xc3\xa8ve/h\xc3\xb4te", "\xc3\xa9l\xc3\xa8ve", "h\xc3\xb4te"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.login);
    std::optional<ComputerLogin> split = split_computer_login(row.login);
    // ASSERT ends the test here on an empty result, so the lines below never dereference an empty
    // optional.
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->user, row.user);
    EXPECT_EQ(split->computer, row.computer);
  }
}

TEST(ComputerLogin, OtherLoginsNameNoComputer) {
  // "//" fails because the search starts at index 1 and finds a slash with nothing after it;
  // "a/b\n\n" loses one line feed and still holds another.
  const std::string rows[] = {
      "a/",     "/a",      "ab",       "",          "/",   "//",
      "a/\n",   "\na/b",   "a/b\n\n",  "a\n/b",     "a/b\nc", "\n",
      std::string(MAGICASK),
  };
  for (const std::string& login : rows) {
    SCOPED_TRACE(login);
    EXPECT_FALSE(split_computer_login(login).has_value());
  }
}

}  // namespace
}  // namespace rizizuze::session
