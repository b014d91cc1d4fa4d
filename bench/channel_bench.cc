// Benchmarks of the channel against plain socket loops that move the same
// bytes: receiving one long value, sending many fields or one long value, and
// one request-answer exchange over TCP (with and without TCP_NODELAY) and over
// a UNIX socketpair. Before the timings it prints the peak memory of one
// receive per value size (each in a forked child). The release preset builds
// it (-DRIZIZUZE_BENCH=ON, build-release/channel_bench); `--no-memory` skips
// the report.
#include <Python.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "channel/posix_io.h"
#include "channel/shared_data.h"
#include "channel/unique_fd.h"
#include "channel/wire_format.h"

namespace {

namespace pyb = pybind11;
using rizizuze::UniqueFd;
using rizizuze::channel::AuthentifierSharedData;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kChunk = 64 * 1024;

// The store's connection on a duplicate of fd, which stays with its owner.
rizizuze::channel::Connection connection_on(const UniqueFd& fd) {
  return rizizuze::channel::Connection(UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)));
}

std::pair<UniqueFd, UniqueFd> unix_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A connected TCP pair on 127.0.0.1: first the accepted side (the server's),
// then the client's.
std::pair<UniqueFd, UniqueFd> tcp_pair(bool nodelay) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (nodelay) {
    int one = 1;
    ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return {std::move(server), std::move(client)};
}

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put <= 0) return;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
}

bool read_exactly(int fd, char* data, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The header of a packet of one value field "v" of n bytes.
std::string value_header(std::size_t n) {
  std::string head = {0, 1, '!', 1, 'v', 0, 0, 0, 0};
  rizizuze::channel::wire::put_u32(head.data() + 5, static_cast<std::uint32_t>(n));
  return head;
}

// The peer of a receive: the header, then n bytes of 'a' in 64 KiB writes.
std::thread start_value_writer(int fd, std::size_t n) {
  return std::thread([fd, n] {
    const std::string head = value_header(n);
    write_all(fd, head.data(), head.size());
    static const std::string pattern(kChunk, 'a');
    for (std::size_t left = n; left > 0;) {
      std::size_t step = std::min(left, pattern.size());
      write_all(fd, pattern.data(), step);
      left -= step;
    }
  });
}

// Reads everything until the end of stream.
std::thread start_drain(int fd) {
  return std::thread([fd] {
    std::vector<char> buf(kChunk);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  });
}

// ---- receiving one long value ----

void BM_ReceiveValue(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0)) * kMiB;
  for (auto _ : state) {
    auto [ours, peer] = unix_pair();
    std::thread writer = start_value_writer(peer.get(), n);
    {
      AuthentifierSharedData store(connection_on(ours));
      store.receive_data();
      benchmark::DoNotOptimize(store.shared().ptr());
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The plain loop: the same bytes read in 64 KiB chunks into one scratch area.
void BM_PlainReadLoop(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0)) * kMiB;
  std::vector<char> scratch(kChunk);
  for (auto _ : state) {
    auto [ours, peer] = unix_pair();
    std::thread writer = start_value_writer(peer.get(), n);
    std::size_t left = n + value_header(n).size();
    while (left > 0) {
      ssize_t got = ::recv(ours.get(), scratch.data(), std::min(left, kChunk), 0);
      if (got <= 0) std::abort();
      left -= static_cast<std::size_t>(got);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The plain loop that keeps what it reads: 64 KiB reads appended to one
// fresh allocation of the whole size.
void BM_PlainReadKeep(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0)) * kMiB;
  for (auto _ : state) {
    auto [ours, peer] = unix_pair();
    std::thread writer = start_value_writer(peer.get(), n);
    const std::size_t total = n + value_header(n).size();
    char* kept = static_cast<char*>(std::malloc(total));
    std::size_t done = 0;
    while (done < total) {
      ssize_t got = ::recv(ours.get(), kept + done, std::min(total - done, kChunk), 0);
      if (got <= 0) std::abort();
      done += static_cast<std::size_t>(got);
    }
    benchmark::DoNotOptimize(kept);
    std::free(kept);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// What this machine charges for fresh memory: one allocation of the size,
// written once. A receive pays it twice (its buffer and the decoded text).
void BM_FirstTouch(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0)) * kMiB;
  for (auto _ : state) {
    char* fresh = static_cast<char*>(std::malloc(n));
    std::memset(fresh, 'a', n);
    benchmark::DoNotOptimize(fresh);
    std::free(fresh);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_ReceiveValue)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadLoop)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadKeep)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstTouch)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- sending ----

// state.range(0) == 0: 10,000 small fields; otherwise one value of that many MiB.
pyb::dict make_update(std::int64_t mib) {
  pyb::dict update;
  if (mib == 0) {
    char key[16], value[16];
    for (int i = 0; i < 10000; ++i) {
      std::snprintf(key, sizeof key, "key%05d", i);
      std::snprintf(value, sizeof value, "value%05d", i);
      update[pyb::str(key)] = pyb::str(value);
    }
  } else {
    update["v"] = pyb::reinterpret_steal<pyb::str>(
        PyUnicode_New(static_cast<Py_ssize_t>(mib) * static_cast<Py_ssize_t>(kMiB), 127));
    auto* data = static_cast<char*>(PyUnicode_DATA(pyb::object(update["v"]).ptr()));
    std::memset(data, 'a', static_cast<std::size_t>(mib) * kMiB);
  }
  return update;
}

// The same packet as send_data makes for update, built once.
std::pair<std::string, std::string> packet_of(const pyb::dict& update) {
  auto [ours, peer] = unix_pair();
  std::string wire;
  std::thread reader([&wire, fd = peer.get()] {
    std::vector<char> buf(kChunk);
    for (ssize_t got; (got = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
      wire.append(buf.data(), static_cast<std::size_t>(got));
    }
  });
  {
    AuthentifierSharedData store(connection_on(ours));
    store.send_data(update);
  }
  ::shutdown(ours.get(), SHUT_WR);
  reader.join();
  return {wire.substr(0, 2), wire.substr(2)};
}

void BM_SendData(benchmark::State& state) {
  pyb::dict update = make_update(state.range(0));
  auto [ours, peer] = unix_pair();
  std::thread drain = start_drain(peer.get());
  AuthentifierSharedData store(connection_on(ours));
  for (auto _ : state) store.send_data(update);
  ::shutdown(ours.get(), SHUT_WR);
  drain.join();
}

void BM_PlainWriteLoop(benchmark::State& state) {
  pyb::dict update = make_update(state.range(0));
  auto [count, body] = packet_of(update);
  auto [ours, peer] = unix_pair();
  std::thread drain = start_drain(peer.get());
  for (auto _ : state) {
    write_all(ours.get(), count.data(), count.size());
    write_all(ours.get(), body.data(), body.size());
  }
  ::shutdown(ours.get(), SHUT_WR);
  drain.join();
}

BENCHMARK(BM_SendData)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteLoop)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- one request and its answer ----

// range(0): 0 UNIX socketpair, 1 TCP without TCP_NODELAY, 2 TCP with it.
void BM_RequestAnswer(benchmark::State& state) {
  const std::int64_t kind = state.range(0);
  auto [ours, peer] = kind == 0 ? unix_pair() : tcp_pair(kind == 2);
  pyb::dict request;
  request["keepalive"] = "True";
  const std::size_t request_size = 2 + 1 + 1 + 9 + 4 + 4;
  const std::string answer = {0, 1, '?', 9, 'k', 'e', 'e', 'p', 'a', 'l', 'i', 'v', 'e'};
  std::thread proxy([fd = peer.get(), request_size, &answer] {
    std::vector<char> buf(request_size);
    while (read_exactly(fd, buf.data(), buf.size())) write_all(fd, answer.data(), answer.size());
  });
  AuthentifierSharedData store(connection_on(ours));
  for (auto _ : state) {
    store.send_data(request);
    store.receive_data();
  }
  ::shutdown(ours.get(), SHUT_WR);
  proxy.join();
}

// The same exchange in plain blocking calls: the two writes of the request,
// one read of the answer.
void BM_PlainRequestAnswer(benchmark::State& state) {
  const std::int64_t kind = state.range(0);
  auto [ours, peer] = kind == 0 ? unix_pair() : tcp_pair(kind == 2);
  const std::string count = {0, 1};
  const std::string body = {'!', 9, 'k', 'e', 'e', 'p', 'a', 'l', 'i', 'v', 'e', 0, 0, 0, 4,
                            'T', 'r', 'u', 'e'};
  const std::string answer = {0, 1, '?', 9, 'k', 'e', 'e', 'p', 'a', 'l', 'i', 'v', 'e'};
  std::thread proxy([fd = peer.get(), n = count.size() + body.size(), &answer] {
    std::vector<char> buf(n);
    while (read_exactly(fd, buf.data(), buf.size())) write_all(fd, answer.data(), answer.size());
  });
  std::vector<char> buf(answer.size());
  for (auto _ : state) {
    write_all(ours.get(), count.data(), count.size());
    write_all(ours.get(), body.data(), body.size());
    read_exactly(ours.get(), buf.data(), buf.size());
  }
  ::shutdown(ours.get(), SHUT_WR);
  proxy.join();
}

BENCHMARK(BM_PlainRequestAnswer)
    ->ArgName("unix0_tcp1_tcpnodelay2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_RequestAnswer)
    ->ArgName("unix0_tcp1_tcpnodelay2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---- peak memory of one receive ----

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, len, field) == 0) return std::strtol(line.c_str() + len + 1, nullptr, 10);
  }
  return -1;
}

// In a child of its own: the resident memory above the idle process at the
// high-water mark of one receive of mib MiB.
void report_receive_memory(std::size_t mib) {
  std::fflush(stdout);
  PyOS_BeforeFork();
  pid_t pid = ::fork();
  if (pid == 0) {
    PyOS_AfterFork_Child();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long idle = status_kib("VmRSS:");
    const std::size_t n = mib * kMiB;
    auto [ours, peer] = unix_pair();
    std::thread writer = start_value_writer(peer.get(), n);
    {
      AuthentifierSharedData store(connection_on(ours));
      store.receive_data();
    }
    writer.join();
    const long peak = status_kib("VmHWM:");
    const double above = static_cast<double>(peak - idle) / 1024.0;
    std::printf("receive %4zu MiB: idle %7.1f MiB, peak %7.1f MiB, above idle %7.1f MiB = %.2fx\n",
                mib, static_cast<double>(idle) / 1024.0, static_cast<double>(peak) / 1024.0, above,
                above / static_cast<double>(mib));
    std::fflush(stdout);
    ::_exit(0);
  }
  PyOS_AfterFork_Parent();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  pyb::scoped_interpreter interpreter(false);
  bool memory = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-memory") == 0) {
      memory = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (memory) {
    for (std::size_t mib : {16, 64, 256}) report_receive_memory(mib);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
