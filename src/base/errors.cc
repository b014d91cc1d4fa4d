#include "base/errors.h"

#include <cstring>

namespace rizizuze {

Error::Error(const std::string& message, std::string traceback)
    : std::runtime_error(message), traceback_(std::move(traceback)) {}

std::string Error::report() const {
  if (!traceback_.empty()) return traceback_;
  std::string text = kind();
  if (what()[0] != '\0') {
    text += ": ";
    text += what();
  }
  return text;
}

SocketError::SocketError(const std::string& call, int err, std::string traceback)
    : Error("[Errno " + std::to_string(err) + "] " + call + ": " + std::strerror(err),
            std::move(traceback)),
      code_(err) {}

SocketError SocketError::raised(int err, const std::string& message, std::string traceback) {
  return SocketError(Raised{}, err, message, std::move(traceback));
}

BackendError::BackendError(std::string type_name, const std::string& message,
                           std::string traceback)
    : Error(message, std::move(traceback)), type_name_(std::move(type_name)) {}

SocketError posix_error(const std::string& call, int err) { return SocketError(call, err); }

std::string report_of(const std::exception& e) {
  if (auto* error = dynamic_cast<const Error*>(&e)) return error->report();
  if (auto* interrupted = dynamic_cast<const Interrupted*>(&e)) return interrupted->report();
  if (auto* exit_request = dynamic_cast<const ExitRequest*>(&e)) return exit_request->report();
  return std::string("Error: ") + e.what();
}

}  // namespace rizizuze
