// The server's listening sockets and the files beside them.
//
// Every descriptor made here is close-on-exec; every failure is a SocketError
// named after the system call and the path or address it concerned.
#pragma once

#include <string>

#include "channel/unique_fd.h"

namespace rizizuze::service {

// Removes whatever file exists at path (the test follows symbolic links, so
// a dangling link stays). Throws when the removal fails (a directory, say).
void remove_stale_socket(const std::string& path);

// A UNIX stream listener bound to path: SO_REUSEADDR on, listening with backlog.
UniqueFd listen_unix(const std::string& path, int backlog);

// An IPv4 stream listener bound to ip:port: SO_REUSEADDR on, listening with backlog.
UniqueFd listen_tcp(const std::string& ip, int port, int backlog);

// Turns Nagle's algorithm off on an accepted TCP connection, so that a packet
// written as count then body never waits for the peer's delayed acknowledgement.
void disable_nagle(const UniqueFd& conn);

// Writes the process id in decimal, without a newline, to path (created or
// truncated).
void writePidFile(const std::string& path);

}  // namespace rizizuze::service
