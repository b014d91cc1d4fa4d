#include "service/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "backend/backend.h"
#include "backend/child_memory.h"
#include "backend/interpreter.h"
#include "base/errors.h"
#include "channel/posix_io.h"
#include "channel/unique_fd.h"
#include "log/log.h"
#include "service/listeners.h"
#include "session/passthrough.h"
#include "session/peer_address.h"

namespace rizizuze::service {
namespace {

bool g_in_child = false;

// How long the loop rests after a transient failure, so that a full process
// or descriptor table does not make it spin.
constexpr int kTransientPauseMs = 100;

// A descriptor kept in reserve: when accept fails because the process has no
// descriptor left, releasing this one lets the waiting connection be taken
// and dropped instead of waking the loop again and again.
class SpareDescriptor {
 public:
  SpareDescriptor() { reopen(); }
  void reopen() noexcept {
    if (!fd_.is_open()) fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  void release() noexcept { fd_.close(); }

 private:
  UniqueFd fd_;
};

bool is_transient_accept_error(int err) {
  return err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
         err == ENOMEM || err == EPROTO;
}

bool is_transient_fork_error(int err) { return err == EAGAIN || err == ENOMEM; }

void rest_after_transient_failure() {
  io::wait_any_readable({}, kTransientPauseMs);
}

// Takes the connection that a full descriptor table kept waiting and drops it.
void drop_waiting_connection(const UniqueFd& listener, SpareDescriptor& spare) {
  spare.release();
  sockaddr_storage addr;
  socklen_t len;
  try {
    UniqueFd dropped = io::accept_one(listener, &addr, &len);
  } catch (const SocketError&) {
  }
  spare.reopen();
}

// Forks for one accepted connection. In the server it returns the child's
// pid, or -1 with errno set. In the child it takes the child's first steps,
// in this order, and returns 0.
int fork_child(UniqueFd& s1, UniqueFd& s2, const UniqueFd& client, bool over_tcp,
               backend::Backend& server_backend) {
  // The interpreter's locks are taken across the fork, so the child finds
  // them free.
  backend::before_fork();
  const pid_t pid = ::fork();
  if (pid != 0) {
    backend::after_fork_parent();
    return pid;
  }
  g_in_child = true;
  // The forking thread becomes the interpreter's only one, and the back
  // end's at-fork callbacks run.
  backend::after_fork_child();
  // Small blocks from a region of the child's own, not from the free blocks
  // spread over the heap it shares with the server.
  backend::install_child_allocator();
  // The session's own children, if the back end makes any, are waited for
  // as usual.
  ::signal(SIGCHLD, SIG_DFL);
  // Both listeners closed, so that a restarted server can bind its address
  // while this session runs.
  s1.close();
  s2.close();
  // The server's back-end object is never finalized here: its finalizer
  // would act on connections the server still uses.
  server_backend.abandon();
  // A wake-up pipe of its own: a signal to this session must not wake the
  // server or the other sessions.
  backend::install_signal_wakeup();
  // Each packet's count and body leave together, without waiting for the
  // proxy's acknowledgement.
  if (over_tcp) disable_nagle(client);
  return 0;
}

// The session on the accepted connection. Never returns: the end of the
// session is an exit request that unwinds to main.
[[noreturn]] void run_session(UniqueFd client, const sockaddr_storage& addr,
                              socklen_t addr_len) {
  session::ACLPassthrough server(std::move(client),
                                 session::PeerAddress::from_sockaddr(addr, addr_len));
  server.start();
  throw ExitRequest(0);
}

void accept_loop(UniqueFd& s1, UniqueFd& s2, backend::Backend& server_backend) {
  SpareDescriptor spare;
  const Descriptor* listeners[] = {&s1, &s2};
  for (;;) {
    // The UNIX listener is served first when both are ready.
    for (std::size_t index : io::wait_any_readable(listeners, 1000)) {
      UniqueFd& sck = index == 0 ? s1 : s2;
      sockaddr_storage addr;
      socklen_t addr_len;
      UniqueFd client;
      try {
        client = io::accept_one(sck, &addr, &addr_len);
      } catch (const SocketError& e) {
        if (!is_transient_accept_error(e.code())) throw;
        log::line(std::string("[ERROR]: ") + e.what());
        if (e.code() == EMFILE || e.code() == ENFILE) drop_waiting_connection(sck, spare);
        rest_after_transient_failure();
        continue;
      }
      const int pid = fork_child(s1, s2, client, index == 1, server_backend);
      if (pid < 0) {
        int err = errno;
        if (!is_transient_fork_error(err)) throw posix_error("fork", err);
        log::line(std::string("[ERROR]: ") + posix_error("fork", err).what());
        client.close();
        rest_after_transient_failure();
        continue;
      }
      if (pid == 0) run_session(std::move(client), addr, addr_len);
      client.close();
    }
  }
}

}  // namespace

bool in_child() { return g_in_child; }

int standalone() {
  log::open();
  log::line(std::string("[INFO]: RDS Proxy authenticator v") + version + " socket " +
            socket_path + " and local port 127.0.0.1:" + std::to_string(localport));
  ::signal(SIGCHLD, SIG_IGN);
  remove_stale_socket(socket_path);
  UniqueFd s1 = listen_unix(socket_path, kBacklog);
  UniqueFd s2 = listen_tcp(kTcpAddress, localport, kBacklog);
  writePidFile(kPidPath);
  backend::Backend server_backend(DEBUG);
  server_backend.database_maitenance();
  server_backend.prewarm();
  session::ACLPassthrough::prepare_signal_handler();
  // Whatever the server holds now is shared with every child; keep the
  // collector from writing to it.
  backend::freeze_heap();

  // From here on every error, in the server and in each child, meets these
  // handlers; a child runs its whole session inside accept_loop.
  try {
    accept_loop(s1, s2, server_backend);
  } catch (const SocketError& e) {
    log::line("[INFO]: RDS Proxy Authenticator Socket [Terminated]");
    if (DEBUG) log::line("[DEBUG]: L.535 [" + e.report() + "]");
  } catch (const AuthentifierSocketClosed&) {
    if (DEBUG) log::line("[DEBUG]: RDS Proxy Authenticator socket Closed");
  } catch (const Error& e) {
    log::line("[WARN]: RDS Proxy Authenticator socket exception [Terminated]");
    if (DEBUG) log::line("[ERROR]: " + e.report() + " ");
    throw ExitRequest(1);
  }
  return 0;
}

}  // namespace rizizuze::service
