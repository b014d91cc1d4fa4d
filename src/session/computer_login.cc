#include "session/computer_login.h"

namespace rizizuze::session {

std::optional<ComputerLogin> split_computer_login(std::string_view login) {
  // One line feed that ends the login is not part of it; any other line feed
  // breaks the form. Both '/' and '\n' are single bytes in UTF-8, so the
  // split can work on bytes.
  if (!login.empty() && login.back() == '\n') login.remove_suffix(1);
  if (login.find('\n') != std::string_view::npos) return std::nullopt;
  // A leading '/' belongs to the user part, so the search starts after it.
  std::size_t separator = login.find('/', 1);
  if (separator == std::string_view::npos || separator + 1 == login.size()) return std::nullopt;
  return ComputerLogin{std::string(login.substr(0, separator)),
                       std::string(login.substr(separator + 1))};
}

}  // namespace rizizuze::session
