// The error kinds that travel between the layers of the server.
//
// Error is the general error. SocketError (any operating-system failure) and
// AuthentifierSocketClosed (the proxy's end of the connection is gone) are kinds
// of it; BackendError is any other error raised inside the interpreter.
// Interrupted (SIGINT) and ExitRequest stand outside Error on purpose: a handler
// for "any other error" catches Error only, and only a handler that takes every
// error uses catch (...).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace rizizuze {

// The interpreter's own exception that an error was made from. An error that
// goes back into the interpreter (out of a store operation the back end
// called) is raised there again as this very object, not as a new one.
class ErrorOrigin {
 public:
  virtual ~ErrorOrigin() = default;
  // Makes the exception the interpreter's current error again.
  // Requires: the interpreter's lock is held.
  virtual void restore() const = 0;
};

// What every error kind carries besides its message: its origin, if any.
class HasOrigin {
 public:
  const std::shared_ptr<const ErrorOrigin>& origin() const noexcept { return origin_; }
  void set_origin(std::shared_ptr<const ErrorOrigin> origin) noexcept {
    origin_ = std::move(origin);
  }

 private:
  std::shared_ptr<const ErrorOrigin> origin_;
};

class Error : public std::runtime_error, public HasOrigin {
 public:
  // traceback: the interpreter's formatted traceback when the error was raised
  // in the interpreter; empty for the server's own errors.
  explicit Error(const std::string& message, std::string traceback = {});

  // Short name of the kind, used in report().
  virtual const char* kind() const noexcept { return "Error"; }

  // The multi-line report that log lines carry: the interpreter's traceback
  // when there is one, else "<kind>: <message>".
  std::string report() const;

 private:
  std::string traceback_;
};

// An operating-system error: a failed system call with its errno.
class SocketError : public Error {
 public:
  // what() becomes "[Errno N] <call>: <strerror(N)>".
  SocketError(const std::string& call, int err, std::string traceback = {});
  // An operating-system error that the interpreter raised: its errno and its
  // own text, str(error), as the message.
  static SocketError raised(int err, const std::string& message, std::string traceback);
  const char* kind() const noexcept override { return "SocketError"; }
  int code() const noexcept { return code_; }

 private:
  struct Raised {};
  SocketError(Raised, int err, const std::string& message, std::string traceback)
      : Error(message, std::move(traceback)), code_(err) {}
  int code_;
};

// The proxy's end of the connection is gone. Raised only while receiving,
// always without a message.
class AuthentifierSocketClosed : public Error {
 public:
  AuthentifierSocketClosed() : Error("") {}
  const char* kind() const noexcept override { return "AuthentifierSocketClosed"; }
};

// Invalid UTF-8 in a received key or value.
class DecodeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};

// Any other error raised by the interpreter (in the back end or while
// converting a value); carries the exception's type name.
class BackendError : public Error {
 public:
  BackendError(std::string type_name, const std::string& message, std::string traceback);
  const char* kind() const noexcept override { return type_name_.c_str(); }

 private:
  std::string type_name_;
};

// SIGINT: the interrupt error. Not an Error.
class Interrupted : public std::exception, public HasOrigin {
 public:
  explicit Interrupted(std::string report) : report_(std::move(report)) {}
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
  const std::string& report() const noexcept { return report_; }

 private:
  std::string report_;
};

// A request to end the process with a status. Not an Error.
class ExitRequest : public std::exception, public HasOrigin {
 public:
  // message: what an exit with a non-integer code writes to standard error;
  // traceback: the interpreter's report when the request was raised there.
  explicit ExitRequest(int code, std::string message = {}, std::string traceback = {})
      : code_(code), message_(std::move(message)), traceback_(std::move(traceback)) {}
  const char* what() const noexcept override { return "SystemExit"; }
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // The traceback text that log lines carry ("SystemExit" for the server's own).
  std::string report() const { return traceback_.empty() ? "SystemExit" : traceback_; }

 private:
  int code_;
  std::string message_;
  std::string traceback_;
};

// Builds the SocketError for a failed system call from errno.
SocketError posix_error(const std::string& call, int err);

// The report of any exception as log lines and standard error show it.
std::string report_of(const std::exception& e);

}  // namespace rizizuze
