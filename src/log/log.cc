#include "log/log.h"

#include <syslog.h>

#include <utility>

namespace rizizuze {

bool DEBUG = false;

namespace log {
namespace {

// openlog keeps this pointer for the life of the process.
constexpr char kIdentity[] = "rizizuze-auth";

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void open() { ::openlog(kIdentity, LOG_PID, LOG_USER); }

void line(std::string_view text) {
  if (sink()) {
    sink()(text);
    return;
  }
  std::string copy(text);
  ::syslog(LOG_INFO, "%s", copy.c_str());
}

void set_sink(std::function<void(std::string_view)> s) { sink() = std::move(s); }

}  // namespace log
}  // namespace rizizuze
