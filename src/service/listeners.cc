#include "service/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace rizizuze::service {
namespace {

UniqueFd make_socket(int domain, const std::string& what) {
  UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.is_open()) throw posix_error("socket " + what, errno);
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    throw posix_error("setsockopt " + what, errno);
  }
  return fd;
}

void bind_and_listen(const UniqueFd& fd, const sockaddr* addr, socklen_t len, int backlog,
                     const std::string& what) {
  if (::bind(fd.get(), addr, len) < 0) throw posix_error("bind " + what, errno);
  if (::listen(fd.get(), backlog) < 0) throw posix_error("listen " + what, errno);
}

}  // namespace

void remove_stale_socket(const std::string& path) {
  struct stat st;
  // Any stat failure counts as nothing to remove; a name that is still there makes the later bind
  // fail.
  if (::stat(path.c_str(), &st) != 0) return;
  if (::unlink(path.c_str()) < 0) throw posix_error("unlink " + path, errno);
}

UniqueFd listen_unix(const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with a 108-byte sun_path, 107 bytes pass and 108 are
  // refused.
  if (path.size() >= sizeof addr.sun_path) throw posix_error("bind " + path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd = make_socket(AF_UNIX, path);
  bind_and_listen(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, backlog, path);
  return fd;
}

UniqueFd listen_tcp(const std::string& ip, int port, int backlog) {
  const std::string what = ip + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 0 for malformed text without setting errno, hence the fixed EINVAL.
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    throw posix_error("inet_pton " + ip, EINVAL);
  }
  UniqueFd fd = make_socket(AF_INET, what);
  bind_and_listen(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, backlog, what);
  return fd;
}

void disable_nagle(const UniqueFd& conn) {
  int on = 1;
  if (::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
    throw posix_error("setsockopt TCP_NODELAY", errno);
  }
}

void writePidFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.is_open()) throw posix_error("open " + path, errno);
  const std::string digits = std::to_string(::getpid());
  std::size_t done = 0;
  // A write may be short: if "12345" stops after 2 bytes, the next pass sends "345".
  while (done < digits.size()) {
    ssize_t n = ::write(fd.get(), digits.data() + done, digits.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw posix_error("write " + path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // release() comes first so that the destructor cannot close the number again, and closing here
  // lets an error be reported.
  if (::close(fd.release()) < 0) throw posix_error("close " + path, errno);
}

}  // namespace rizizuze::service
