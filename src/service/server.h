// The server routine: system log, listeners, pid file, the back end's
// maintenance run, and the accept loop that forks one child per connection.
#pragma once

namespace rizizuze::service {

inline constexpr char socket_path[] = "/var/run/rizizuze/auth.sock";
inline constexpr int localport = 3450;
inline constexpr char version[] = "2.2";
inline constexpr char kPidPath[] = "/var/run/rizizuze/auth.pid";
inline constexpr char kTcpAddress[] = "127.0.0.1";
inline constexpr int kBacklog = 100;

// Runs the server. In the server it returns 0 after a socket error or a
// closed connection reached the handlers; in a child it returns the same way
// once the session is over. Throws ExitRequest (status 1 after any other error
// in the loop, 0 when a child's session returns), Interrupted on SIGINT, and
// any error of a start-up step.
int standalone();

// True in a forked child, whose end keeps the server's back-end object and
// stops the interpreter's shutdown early (backend::end_child_in_shutdown).
bool in_child();

}  // namespace rizizuze::service
