// Feeds the receiver arbitrary bytes in arbitrary chunkings over a real
// socketpair, with the debug lines on or off, until the writer's end closes.
//
// Input: one flag byte (bit 0: DEBUG on), then segments, each written by the
// peer as one write that the receiver reads before the next one is written:
//   h < 0xF0: the next h + 1 input bytes;
//   h >= 0xF0: a byte b and a 16-bit count c: c + 1 copies of b (long values
//   without long inputs).
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pybind11/embed.h>

#include "base/errors.h"
#include "channel/posix_io.h"
#include "channel/pretty.h"
#include "channel/shared_data.h"
#include "channel/unique_fd.h"
#include "log/log.h"

namespace {

using rizizuze::UniqueFd;

std::vector<std::string> segments_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t h = data[pos++];
    if (h < 0xF0) {
      std::size_t n = std::min<std::size_t>(h + 1u, size - pos);
      if (n == 0) break;
      segments.emplace_back(reinterpret_cast<const char*>(data + pos), n);
      pos += n;
    } else {
      if (size - pos < 3) break;
      const char b = static_cast<char>(data[pos]);
      const std::size_t count = ((std::size_t{data[pos + 1]} << 8) | data[pos + 2]) + 1;
      pos += 3;
      segments.emplace_back(count, b);
    }
  }
  return segments;
}

// The peer: writes each segment, waits until the receiver has taken it (or
// has stopped), and closes its end for writing after the last one.
void write_segments(int fd, const std::vector<std::string>& segments,
                    const std::atomic<bool>& stopped) {
  for (const std::string& segment : segments) {
    std::size_t done = 0;
    while (done < segment.size()) {
      ssize_t put = ::send(fd, segment.data() + done, segment.size() - done, MSG_NOSIGNAL);
      if (put <= 0) return;  // the receiver's end is gone
      done += static_cast<std::size_t>(put);
    }
    for (;;) {
      int queued = 0;
      if (stopped.load() || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
      ::usleep(20);
    }
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pybind11::initialize_interpreter(false);
  rizizuze::channel::pretty::prepare();
  // Debug lines are built in full but go nowhere.
  rizizuze::log::set_sink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  rizizuze::DEBUG = (data[0] & 1) != 0;
  const std::vector<std::string> segments = segments_of(data + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  UniqueFd ours(fds[0]);
  UniqueFd peer(fds[1]);
  std::atomic<bool> stopped{false};
  std::thread writer(write_segments, peer.get(), std::cref(segments), std::cref(stopped));
  {
    rizizuze::channel::AuthentifierSharedData store(
        rizizuze::channel::Connection(UniqueFd(::fcntl(ours.get(), F_DUPFD_CLOEXEC, 0))));
    // Every call reads at least one byte, so the loop ends once the writer
    // has closed its end. A decoding error leaves the stream where it was,
    // and the next call starts over at the next byte, as the session's
    // next receive would.
    for (;;) {
      try {
        rizizuze::channel::StatusPair status = store.receive_data();
        if (!status.ok || !status.error.empty()) __builtin_trap();
      } catch (const rizizuze::AuthentifierSocketClosed&) {
        break;
      } catch (const rizizuze::DecodeError&) {
      }
    }
  }
  stopped = true;
  ours.close();
  writer.join();
  return 0;
}
