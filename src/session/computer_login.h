// The login form "user/computer": a login that names, after a slash, the
// computer the user wants to reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rizizuze::session {

struct ComputerLogin {
  std::string user;
  std::string computer;
};

// Splits login (UTF-8) at its separator: the first '/' that is not its first
// character. Returns nothing when the login names no computer: no such '/',
// an empty computer part, or a line feed anywhere but as the very last
// character (a single final line feed is ignored and belongs to neither part).
std::optional<ComputerLogin> split_computer_login(std::string_view login);

}  // namespace rizizuze::session
