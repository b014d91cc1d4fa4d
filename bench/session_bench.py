#!/usr/bin/python3
"""Session benchmark of the authenticator: what a session's child costs in memory while it
waits in the keep-alive loop, what the quick refusal path costs in CPU and how many such
sessions a second the server sets up, and how long one keep-alive round takes.

Usage: /usr/bin/python3 bench/session_bench.py [BINARY] [--json] [options]
BINARY is a plain Release build (default build-release/rizizuze-auth, which
`cmake --preset release && cmake --build --preset release` makes); run as root, each part in
a private namespace of the end-to-end harness.  A benchmark, not a test: figures above their
target are reported, not failed; only a session that goes wrong ends the run with status 1.
"""

import argparse
import json
import math
import os
import platform
import resource
import selectors
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import harness  # noqa: E402
from fake_proxy import ASK, PacketDecoder, encode_packet  # noqa: E402

TARGET_USS_KB = 350
TARGET_CPU_MS = 1.5
TARGET_TCP_RATIO = 2.0

ALICE = [("login", "alice"), ("password", "secret"), ("ip_client", "10.0.0.5")]
EMPTY_PASSWORD = [("login", "alice"), ("password", ""), ("ip_client", "10.0.0.5")]
CHOICE = [("login", "srv01:alice")]
KEEPALIVE_ASK = encode_packet([("keepalive", ASK)])
KEEPALIVE_ANSWER = encode_packet([("keepalive", "True")])
CLOSE = encode_packet([("module", "close")])

# Screen off and refusal texts not shown: an empty password is refused with the order to
# close alone, the shortest session the server runs.
REFUSAL_SCENARIO = "SETTINGS = {'AllowAuthenticateScreen': 0, 'RDPRejectErrors': 1}\n"

# The stand-in's call record opens and appends to a file on every back-end call; it is a
# test aid, so it is off here and the figures are the server's own.
QUIET_STANDIN = {"RIZIZUZE_STANDIN_RECORD": ""}

# The server drops a session after 60 s without a packet; sessions idle for this long
# while others are still being set up get a keep-alive ask first.
REFRESH_AFTER_S = 30.0


class BenchError(Exception):
    """A session that did not go as the stand-in's dialogue says: the run is void."""


def progress(text):
    print(text, file=sys.stderr, flush=True)


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100.0 * len(ordered)) - 1)]


# --- a proxy's side of many sessions at once ---------------------------------------

class Step:
    """Send one packet, then take `count` packets back and check them."""

    def __init__(self, fields, count, check, what):
        self.packet = fields if isinstance(fields, bytes) else encode_packet(fields)
        self.count = count
        self.check = check
        self.what = what


# The default stand-in session from the credentials to the keep-alive loop: one selector
# round (its request, then its data answered with the choice), then the connection data,
# which comes twice.
SESSION_STEPS = [
    Step(ALICE, 1, lambda p: dict(p[0]).get("module") == "selector", "the selector request"),
    Step([], 1, lambda p: "target_login" in dict(p[0]), "the selector data"),
    Step(CHOICE, 2, lambda p: p[0] == p[1] and "target_host" in dict(p[0]),
         "the connection data, twice"),
]
KEEPALIVE_STEP = Step(KEEPALIVE_ASK, 1, lambda p: encode_packet(p[0]) == KEEPALIVE_ANSWER,
                      "the keep-alive answer")


class Conversation:
    """One proxy connection walked through steps, driven by readiness events."""

    def __init__(self, sock):
        self.sock = sock
        self.decoder = PacketDecoder()
        self.steps = []
        self.step = None
        self.packets = []
        self.last_answer = None

    def begin(self, steps):
        self.steps = list(steps)
        self._next()

    def _next(self):
        if not self.steps:
            self.step = None
            return False
        self.step = self.steps.pop(0)
        self.packets = []
        self.sock.sendall(self.step.packet)
        return True

    def on_readable(self):
        """Takes what arrived; returns True once the last step is done."""
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            raise BenchError("a session ended while waiting for %s" % self.step.what)
        self.decoder.feed(data)
        while True:
            packet = self.decoder.next_packet()
            if packet is None:
                break
            self.packets.append(packet)
        if len(self.packets) < self.step.count:
            return False
        if len(self.packets) > self.step.count or not self.step.check(self.packets):
            raise BenchError("unexpected answer instead of %s: %r" % (self.step.what, self.packets))
        self.last_answer = time.monotonic()
        return not self._next()


def drive(conversations, steps, parallel, seconds=120.0):
    """Runs the steps on every conversation, at most `parallel` of them at a time."""
    waiting = list(reversed(conversations))
    active = 0
    deadline = time.monotonic() + seconds
    with selectors.DefaultSelector() as selector:
        while waiting or active:
            while waiting and active < parallel:
                conversation = waiting.pop()
                conversation.begin(steps)
                selector.register(conversation.sock, selectors.EVENT_READ, conversation)
                active += 1
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise BenchError("%d sessions still waiting after %.0f s" % (active, seconds))
            for key, _ in selector.select(min(remaining, 1.0)):
                if key.data.on_readable():
                    selector.unregister(key.fileobj)
                    active -= 1


# --- process figures -----------------------------------------------------------------

def smaps_rollup(pid):
    """The kB figures of /proc/PID/smaps_rollup as a dict."""
    figures = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                figures[parts[0].rstrip(":")] = int(parts[1])
    return figures


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise BenchError("no VmRSS for pid %d" % pid)


def process_cpu_seconds(pid):
    """User plus system time of one process, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid, "rb") as f:
        stat = f.read()
    fields = stat[stat.rindex(b")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def wait_for_no_children(server, seconds=30.0):
    harness.wait_until(lambda: not server.child_pids(), seconds,
                       "every session child of server %d to end" % server.pid, interval=0.005)


# --- CPU of the server side ------------------------------------------------------------

class CgroupMeter:
    """Counts the CPU of the server and of every child it forks in a cgroup v2 of its own.

    Children forked after the server moved in stay in it, so their whole life is counted
    even though nobody waits for them.
    """

    def __init__(self, server_pid):
        mount = self._cgroup2_mount()
        if mount is None:
            raise OSError("no cgroup2 file system mounted")
        self.path = os.path.join(mount, "rizizuze-bench-%d" % os.getpid())
        os.mkdir(self.path)
        try:
            with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
                f.write(str(server_pid))
            self.sample()
        except OSError:
            self.close()
            raise
        self.description = "cgroup v2 usage_usec (%s)" % self.path

    @staticmethod
    def _cgroup2_mount():
        with open("/proc/self/mountinfo") as f:
            for line in f:
                before, _, after = line.partition(" - ")
                if after.split()[:1] == ["cgroup2"]:
                    return before.split()[4]
        return None

    def sample(self):
        with open(os.path.join(self.path, "cpu.stat")) as f:
            for line in f:
                name, value = line.split()
                if name == "usage_usec":
                    return int(value) / 1e6
        raise OSError("no usage_usec in %s/cpu.stat" % self.path)

    def server_cpu(self, before, after, client_cpu):
        return after - before

    def close(self, seconds=10.0):
        """Removes the cgroup once the namespace's processes have left it."""
        procs = os.path.join(self.path, "cgroup.procs")
        deadline = time.monotonic() + seconds
        while True:
            try:
                with open(procs) as f:
                    empty = not f.read().strip()
            except FileNotFoundError:
                return
            if empty or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        try:
            os.rmdir(self.path)
        except OSError as error:
            progress("warning: could not remove %s: %s" % (self.path, error))


class ProcStatMeter:
    """System-wide busy time from /proc/stat, less the CPU of this benchmark's own clients.

    Anything else that runs on the machine meanwhile is counted as the server's.
    """

    description = "system-wide /proc/stat busy time minus the clients' CPU (noisy)"

    def sample(self):
        with open("/proc/stat") as f:
            fields = f.readline().split()
        # user nice system idle iowait irq softirq steal: all but idle and iowait.
        ticks = [int(v) for v in fields[1:9]]
        busy = ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7]
        return busy / os.sysconf("SC_CLK_TCK")

    def server_cpu(self, before, after, client_cpu):
        return after - before - client_cpu

    def close(self):
        pass


def make_meter(method, server_pid):
    if method in ("auto", "cgroup"):
        try:
            return CgroupMeter(server_pid)
        except OSError as error:
            if method == "cgroup":
                raise BenchError("no cgroup for the CPU count: %s" % error)
            progress("cgroup v2 not usable (%s): falling back to /proc/stat" % error)
    return ProcStatMeter()


# --- 1. memory of sessions in the keep-alive loop ---------------------------------------

def measure_memory(count, parallel):
    progress("memory: bringing %d sessions into the keep-alive loop" % count)
    namespace = harness.Namespace()
    conversations = []
    try:
        server = namespace.start_server(env=QUIET_STANDIN)
        server_idle_rss = rss_kb(server.pid)
        started = time.monotonic()
        while len(conversations) < count:
            batch = [Conversation(namespace.connect("unix"))
                     for _ in range(min(parallel, count - len(conversations)))]
            conversations += batch
            drive(batch, SESSION_STEPS, parallel)
            now = time.monotonic()
            stale = [c for c in conversations if now - c.last_answer > REFRESH_AFTER_S]
            if stale:
                drive(stale, [KEEPALIVE_STEP], len(stale))
        set_up_s = time.monotonic() - started

        # Every session answers one keep-alive before the reading, so that what a round
        # allocates is counted, and one after it, which shows that all were still alive.
        drive(conversations, [KEEPALIVE_STEP], count)
        children = server.child_pids()
        figures = [smaps_rollup(pid) for pid in children]
        server_rss = rss_kb(server.pid)
        drive(conversations, [KEEPALIVE_STEP], count)
        if len(children) != count:
            raise BenchError("%d children for %d sessions" % (len(children), count))
        uss = [f["Private_Clean"] + f["Private_Dirty"] for f in figures]
        problems = [l.text for l in namespace.log_lines()
                    if l.text.startswith(("[ERROR]", "[WARN]"))]
        return {
            "sessions": count,
            "set_up_seconds": round(set_up_s, 2),
            "uss_kb": {"median": statistics.median(uss), "p90": percentile(uss, 90),
                       "max": max(uss), "min": min(uss)},
            "rss_kb_median": statistics.median(f["Rss"] for f in figures),
            "pss_kb_median": statistics.median(f["Pss"] for f in figures),
            "server_rss_kb": server_rss,
            "server_rss_kb_before": server_idle_rss,
            "server_problem_lines": len(problems),
            "target_uss_kb": TARGET_USS_KB,
        }
    finally:
        for conversation in conversations:
            conversation.sock.close()
        namespace.close()


# --- 2. set-up cost of the quick refusal path -------------------------------------------

def _refusal_session(path, packet):
    """One refused session; returns None when it went as expected, else what happened."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        # A blocking connect waits for room in the listener's queue.
        s.connect(path)
        s.settimeout(10)
        s.sendall(packet)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return None if data == CLOSE else "got %r" % data[:80]


def _refusal_worker(path, count, warmup, go_fd, out_fd):
    packet = encode_packet(EMPTY_PASSWORD)
    for _ in range(warmup):
        problem = _refusal_session(path, packet)
        if problem:
            raise BenchError("warm-up session: " + problem)
    os.write(out_fd, b"R")
    if os.read(go_fd, 1) != b"g":
        return  # the run was called off
    cpu = own_cpu_seconds()
    failed, first = 0, None
    for _ in range(count):
        try:
            problem = _refusal_session(path, packet)
        except OSError as error:
            problem = "%s: %s" % (type(error).__name__, error)
        if problem:
            failed += 1
            first = first or problem
    result = {"end": time.monotonic(), "cpu": own_cpu_seconds() - cpu,
              "failed": failed, "first_failure": first}
    os.write(out_fd, json.dumps(result).encode())


def _read_some(fd, seconds):
    """One read of a client's pipe (b"" at its end), waiting at most `seconds`."""
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        if not selector.select(seconds):
            raise BenchError("a client process did not answer within %.0f s" % seconds)
    return os.read(fd, 65536)


def _client_result(fd, seconds):
    """The result a client process writes before it ends."""
    data = b""
    deadline = time.monotonic() + seconds
    while True:
        chunk = _read_some(fd, max(0.0, deadline - time.monotonic()))
        if not chunk:
            break
        data += chunk
    try:
        return json.loads(data)
    except ValueError:
        raise BenchError("a client process ended without a result: %r" % data[:200])


def run_refusals(server, agent_pid, path, clients, sessions, warmup, meter):
    """`sessions` refused sessions spread over `clients` client processes."""
    shares = [sessions // clients + (1 if i < sessions % clients else 0) for i in range(clients)]
    go_read, go_write = os.pipe()
    workers = []
    try:
        for share in shares:
            out_read, out_write = os.pipe()
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    os.close(out_read)
                    os.close(go_write)
                    _refusal_worker(path, share, warmup, go_read, out_write)
                    code = 0
                except BaseException as error:  # reported by the parent, never unwound here
                    os.write(out_write, json.dumps({"error": repr(error)}).encode())
                finally:
                    os._exit(code)
            os.close(out_write)
            workers.append((pid, out_read))
        for _, out_read in workers:
            ready = _read_some(out_read, 60)
            if ready != b"R":
                raise BenchError("a client's warm-up failed: %r" % ready[:200])
        wait_for_no_children(server)

        own_before = own_cpu_seconds()
        agent_before = process_cpu_seconds(agent_pid)
        before = meter.sample()
        started = time.monotonic()
        os.write(go_write, b"g" * len(workers))
        results = [_client_result(out_read, 300) for _, out_read in workers]
        wait_for_no_children(server)
        after = meter.sample()
        client_cpu = (own_cpu_seconds() - own_before + process_cpu_seconds(agent_pid)
                      - agent_before)
    finally:
        os.close(go_read)
        os.close(go_write)
        for pid, out_read in workers:
            os.close(out_read)
            os.waitpid(pid, 0)
    for result in results:
        if "error" in result:
            raise BenchError("a client failed: " + result["error"])
    failed = sum(r["failed"] for r in results)
    if failed:
        first = next(r["first_failure"] for r in results if r["first_failure"])
        raise BenchError("%d of %d refused sessions went wrong, first: %s"
                         % (failed, sessions, first))
    client_cpu += sum(r["cpu"] for r in results)
    wall = max(r["end"] for r in results) - started
    cpu = meter.server_cpu(before, after, client_cpu)
    return {
        "clients": clients,
        "sessions": sessions,
        "seconds": round(wall, 3),
        "sessions_per_second": round(sessions / wall, 1),
        "cpu_ms_per_session": round(cpu * 1000.0 / sessions, 3),
        "client_cpu_ms_per_session": round(client_cpu * 1000.0 / sessions, 3),
    }


def measure_setup(client_counts, sessions, warmup, method):
    progress("set-up cost: %d refused sessions with %s concurrent clients"
             % (sessions, " and ".join(str(c) for c in client_counts)))
    namespace = harness.Namespace()
    meter = None
    try:
        server = namespace.start_server(scenario=REFUSAL_SCENARIO, env=QUIET_STANDIN)
        meter = make_meter(method, server.pid)
        # Reach the listener through the agent's root (its mount namespace); a path-named
        # UNIX socket needs no network namespace.  /var/run is a link to /run in both.
        inside = os.path.join(os.path.realpath(os.path.dirname(harness.SOCKET_PATH)),
                              os.path.basename(harness.SOCKET_PATH))
        path = "/proc/%d/root%s" % (namespace.agent.pid, inside)
        runs = [run_refusals(server, namespace.agent.pid, path, clients, sessions, warmup, meter)
                for clients in client_counts]
        return {"cpu_method": meter.description, "family": "unix",
                "target_cpu_ms": TARGET_CPU_MS, "runs": runs}
    finally:
        namespace.close()
        if meter is not None:
            meter.close()


# --- 3. keep-alive round latency ----------------------------------------------------------

def keepalive_rounds(socks, rounds, warmup):
    """Times `rounds` keep-alive rounds (ask sent to answer read) on each socket, in
    microseconds.  The sockets take turns round by round, so that a busy moment of the
    machine weighs on each of them alike."""
    size = len(KEEPALIVE_ANSWER)
    samples = [[] for _ in socks]
    for i in range(warmup + rounds):
        for sock, out in zip(socks, samples):
            started = time.perf_counter_ns()
            sock.sendall(KEEPALIVE_ASK)
            data = b""
            while len(data) < size:
                chunk = sock.recv(size - len(data))
                if not chunk:
                    raise BenchError("a session ended during the keep-alive rounds")
                data += chunk
            elapsed = time.perf_counter_ns() - started
            if data != KEEPALIVE_ANSWER:
                raise BenchError("unexpected keep-alive answer %r" % data)
            if i >= warmup:
                out.append(elapsed / 1000.0)
    return samples


def measure_keepalive(rounds, warmup):
    progress("keep-alive: %d rounds over UNIX and over TCP" % rounds)
    namespace = harness.Namespace()
    socks = []
    try:
        namespace.start_server(env=QUIET_STANDIN)
        families = ("unix", "tcp")
        for family in families:
            socks.append(namespace.connect(family))
            if family == "tcp":
                socks[-1].setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        drive([Conversation(s) for s in socks], SESSION_STEPS, len(socks))
        out = {"rounds": rounds, "target_tcp_ratio": TARGET_TCP_RATIO}
        for family, samples in zip(families, keepalive_rounds(socks, rounds, warmup)):
            out[family] = {"p50_us": round(percentile(samples, 50), 1),
                           "p99_us": round(percentile(samples, 99), 1),
                           "mean_us": round(statistics.fmean(samples), 1)}
        out["tcp_ratio_p50"] = round(out["tcp"]["p50_us"] / out["unix"]["p50_us"], 2)
        out["tcp_ratio_p99"] = round(out["tcp"]["p99_us"] / out["unix"]["p99_us"], 2)
        return out
    finally:
        for sock in socks:
            sock.close()
        namespace.close()


# --- set-up and report ------------------------------------------------------------------

def check_binary(path):
    """Refuses a missing or sanitizer binary; returns its CMake build type when known."""
    if not os.access(path, os.X_OK):
        raise SystemExit("server binary not found: %s" % path)
    with open(path, "rb") as f:
        image = f.read()
    # A sanitizer's shadow memory and allocator make every memory figure meaningless.
    if any(mark in image for mark in (b"__asan_init", b"__tsan_init", b"__msan_init")):
        raise SystemExit("%s is a sanitizer build: use a plain Release build" % path)
    try:
        with open(os.path.join(os.path.dirname(path), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "(none)"
    except OSError:
        pass
    return "unknown"


def raise_limits(sessions):
    """Raises this process's descriptor and process limits, which the namespace's agent,
    the server and its children inherit.  This process holds one descriptor per session."""
    wanted = (("RLIMIT_NOFILE", sessions + 512), ("RLIMIT_NPROC", sessions + 2048))
    for name, want in wanted:
        which = getattr(resource, name)
        soft, hard = resource.getrlimit(which)
        if soft == resource.RLIM_INFINITY or soft >= want:
            continue
        if hard == resource.RLIM_INFINITY or hard >= want:
            resource.setrlimit(which, (want, hard))
            continue
        # A higher hard limit needs CAP_SYS_RESOURCE, which a container's root may lack.
        try:
            resource.setrlimit(which, (want, want))
        except (ValueError, OSError) as error:
            raise SystemExit("%s: %d needed for %d sessions, hard limit %d (%s); raise it or"
                             " use fewer --sessions" % (name, want, sessions, hard, error))


def mark(ok):
    return "ok" if ok else "OVER TARGET"


def print_table(report):
    print("rizizuze-auth session benchmark")
    print("binary %s (build type %s), %d cores, Linux %s"
          % (report["binary"], report["build_type"], report["cores"], report["kernel"]))
    memory = report.get("memory")
    if memory:
        uss = memory["uss_kb"]
        print()
        print("1. memory: %d sessions in the keep-alive loop (set up in %.1f s)"
              % (memory["sessions"], memory["set_up_seconds"]))
        print("   child USS median   %7d kB   target <= %d kB   %s"
              % (uss["median"], TARGET_USS_KB, mark(uss["median"] <= TARGET_USS_KB)))
        print("   child USS p90      %7d kB" % uss["p90"])
        print("   child USS max      %7d kB" % uss["max"])
        print("   child RSS median   %7d kB   (PSS median %d kB)"
              % (memory["rss_kb_median"], memory["pss_kb_median"]))
        print("   server RSS         %7d kB   (%d kB before the sessions)"
              % (memory["server_rss_kb"], memory["server_rss_kb_before"]))
        if memory["server_problem_lines"]:
            print("   warning: %d [ERROR]/[WARN] lines in the log" % memory["server_problem_lines"])
    setup = report.get("setup")
    if setup:
        print()
        print("2. set-up cost: quick refusal over UNIX (empty password, screen off)")
        print("   CPU counted by %s" % setup["cpu_method"])
        print("   clients  sessions  seconds  sessions/s  server CPU ms/session")
        for run in setup["runs"]:
            print("   %7d  %8d  %7.2f  %10.0f  %8.3f   target <= %.1f   %s"
                  % (run["clients"], run["sessions"], run["seconds"], run["sessions_per_second"],
                     run["cpu_ms_per_session"], TARGET_CPU_MS,
                     mark(run["cpu_ms_per_session"] <= TARGET_CPU_MS)))
    keepalive = report.get("keepalive")
    if keepalive:
        print()
        print("3. keep-alive round (ask sent to answer read), %d rounds each" % keepalive["rounds"])
        print("   family   p50 us   p99 us  mean us")
        for family in ("unix", "tcp"):
            f = keepalive[family]
            print("   %-6s %8.1f %8.1f %8.1f" % (family, f["p50_us"], f["p99_us"], f["mean_us"]))
        print("   TCP/UNIX  p50 x%.2f  p99 x%.2f   target <= x%.0f   %s"
              % (keepalive["tcp_ratio_p50"], keepalive["tcp_ratio_p99"], TARGET_TCP_RATIO,
                 mark(keepalive["tcp_ratio_p50"] <= TARGET_TCP_RATIO
                      and keepalive["tcp_ratio_p99"] <= TARGET_TCP_RATIO)))


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?",
                        default=os.path.join(SOURCE_DIR, "build-release", "rizizuze-auth"),
                        help="server binary, a plain Release build"
                             " (default build-release/rizizuze-auth)")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    parser.add_argument("--only", default="memory,setup,keepalive",
                        help="comma-separated parts to run (memory, setup, keepalive)")
    parser.add_argument("--sessions", type=int, default=1000,
                        help="sessions held in the keep-alive loop for the memory figures")
    parser.add_argument("--parallel", type=int, default=50,
                        help="sessions being set up at once for the memory figures")
    parser.add_argument("--setup-sessions", type=int, default=2000,
                        help="refused sessions per set-up run")
    parser.add_argument("--clients", default="1,8",
                        help="comma-separated counts of concurrent clients for the set-up runs")
    parser.add_argument("--warmup", type=int, default=20,
                        help="sessions (per client) or rounds before the timed ones")
    parser.add_argument("--rounds", type=int, default=2000,
                        help="keep-alive rounds per socket family")
    parser.add_argument("--cpu-method", choices=("auto", "cgroup", "procstat"), default="auto",
                        help="how the server side's CPU is counted (auto: cgroup v2 if it can)")
    args = parser.parse_args(argv)
    args.parts = [p.strip() for p in args.only.split(",") if p.strip()]
    unknown = set(args.parts) - {"memory", "setup", "keepalive"}
    if unknown:
        parser.error("unknown parts: %s" % ", ".join(sorted(unknown)))
    args.client_counts = [int(c) for c in args.clients.split(",") if c.strip()]
    if args.sessions < 1 or args.setup_sessions < 1 or args.rounds < 1 or args.parallel < 1 \
            or any(c < 1 for c in args.client_counts):
        parser.error("counts must be positive")
    return args


def main(argv):
    args = parse_args(argv)
    binary = os.path.abspath(args.binary)
    build_type = check_binary(binary)
    if build_type != "Release":
        progress("warning: build type %s, not Release" % build_type)
    harness.BINARY = binary
    raise_limits(args.sessions)
    report = {"binary": binary, "build_type": build_type, "cores": os.cpu_count(),
              "kernel": platform.release()}
    try:
        if "memory" in args.parts:
            report["memory"] = measure_memory(args.sessions, args.parallel)
        if "setup" in args.parts:
            report["setup"] = measure_setup(args.client_counts, args.setup_sessions,
                                            args.warmup, args.cpu_method)
        if "keepalive" in args.parts:
            report["keepalive"] = measure_keepalive(args.rounds, args.warmup)
    except (BenchError, AssertionError) as error:
        print("benchmark failed: %s" % error, file=sys.stderr)
        return 1
    if args.json:
        print(json.dumps(report, indent=2))
    else:
        print_table(report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
