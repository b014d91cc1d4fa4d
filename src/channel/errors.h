// The error kinds that travel between the layers of the server.
//
// Error is the general error. SocketError (any operating-system failure) and
// AuthentifierSocketClosed (the proxy's end of the connection is gone) are kinds
// of it; BackendError is any other error raised inside the interpreter.
// Interrupted (SIGINT) and ExitRequest stand outside Error on purpose: a handler
// for "any other error" catches Error only, and only a handler that takes every
// error uses catch (...).
#pragma once

#include <stdexcept>
#include <string>

namespace rizizuze {

class Error : public std::runtime_error {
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
  const char* kind() const noexcept override { return "SocketError"; }
  int code() const noexcept { return code_; }

 private:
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
class Interrupted : public std::exception {
 public:
  explicit Interrupted(std::string report) : report_(std::move(report)) {}
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
  const std::string& report() const noexcept { return report_; }

 private:
  std::string report_;
};

// A request to end the process with a status. Not an Error.
class ExitRequest : public std::exception {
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
