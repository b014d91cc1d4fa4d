"""End-to-end harness: runs the real server in a private namespace per test.

Run the suite with `/usr/bin/python3 -m pytest -n 8 tests/e2e` (RIZIZUZE_BINARY names
the server binary, default build/rizizuze-auth; RIZIZUZE_SANITIZED=1 scales time-outs).

Each Namespace is `unshare --user --map-root-user --mount --net` (or, for a test that
needs a non-root server, `unshare --mount --net` as real root) running agent.py: a
private /dev whose /dev/log is a datagram socket that this process reads, a tmpfs on
/run, loopback up.  The agent starts servers as its own children and opens connections
to them from inside; the connected descriptors come back here, so a test holds real
sockets to the server.  Pids are shared with the outside (no pid namespace), so tests
signal the server and its children directly.

A Server is one start of the binary in a namespace, with its own scenario file for the
stand-in back end, its own call record and, with trace_children, an strace log that
gives every child's pid and exit status (SIGCHLD is ignored, so nobody else sees them).
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import fake_proxy

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
STANDIN_DIR = os.path.join(SOURCE_DIR, "standin")
BINARY = os.environ.get("RIZIZUZE_BINARY") or os.path.join(SOURCE_DIR, "build", "rizizuze-auth")
SANITIZED = os.environ.get("RIZIZUZE_SANITIZED", "0").lower() in ("1", "on", "true", "yes")

# Everything runs slower under AddressSanitizer.
SCALE = 4.0 if SANITIZED else 1.0

SOCKET_PATH = "/var/run/rizizuze/auth.sock"
PID_PATH = "/var/run/rizizuze/auth.pid"
PORT = 3450
START_MESSAGE = ("[INFO]: RDS Proxy authenticator v2.2 socket /var/run/rizizuze/auth.sock"
                 " and local port 127.0.0.1:3450")

_SYNC_MARK = b"\0harness-sync:"
_DEV_NODES = ("null", "zero", "urandom", "random", "full", "tty")
_DEV_LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0",
              "stdout": "/proc/self/fd/1", "stderr": "/proc/self/fd/2"}


def timeout(seconds):
    """A time-out scaled for the build under test."""
    return seconds * SCALE


def wait_until(predicate, seconds, what, interval=0.01):
    """Polls predicate until it returns a true value (returned) or the time runs out."""
    deadline = time.monotonic() + timeout(seconds)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout(seconds), what))
        time.sleep(interval)


class LogLine:
    """One datagram read from /dev/log.

    `raw` and `text` are decoded as UTF-8 with "replace"; `data` keeps the datagram's
    bytes and `text_data` the bytes of its text, for lines that are not UTF-8.
    """

    _FORMAT = re.compile(r"<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) ([^\[:]*)\[(\d+)\]: (.*)\Z",
                         re.DOTALL)
    _HEADER = re.compile(rb"<\d+>\w{3} [ \d]\d \d\d:\d\d:\d\d [^\[:]*\[\d+\]: ")

    def __init__(self, raw, data=None):
        self.raw = raw
        self.data = raw.encode("utf-8") if data is None else data
        header = self._HEADER.match(self.data)
        self.text_data = self.data[header.end():] if header else self.data
        m = self._FORMAT.match(raw)
        if m:
            self.priority = int(m.group(1))
            self.ident = m.group(3)
            self.pid = int(m.group(4))
            self.text = m.group(5)
        else:
            self.priority, self.ident, self.pid, self.text = None, None, None, raw

    def __repr__(self):
        return "LogLine(pid=%s, %r)" % (self.pid, self.text)


class ExitStatus:
    """How a process ended: `code` for a normal exit, `signal` (a name) when killed."""

    def __init__(self, pid, code=None, signal_name=None):
        self.pid = pid
        self.code = code
        self.signal = signal_name

    def __repr__(self):
        if self.signal:
            return "<pid %s killed by %s>" % (self.pid, self.signal)
        return "<pid %s exited with %s>" % (self.pid, self.code)


class _StraceLog:
    """Children and exit statuses read from an `strace -f` output file."""

    _CLONE = re.compile(r"^(\d+)\s+(?:<\.\.\. )?(?:clone3?|v?fork)\b.*=\s+(\d+)\s*$")
    _UNFINISHED = re.compile(r"^(\d+)\s+clone3?\(.*<unfinished \.\.\.>\s*$")
    _EXITED = re.compile(r"^(\d+)\s+\+\+\+ exited with (\d+) \+\+\+")
    _KILLED = re.compile(r"^(\d+)\s+\+\+\+ killed by (SIG\w+)")

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.forks = []    # (parent, child) in the order strace saw them
        self.exits = {}
        # Pids whose unfinished clone makes a thread: a back end's threads are no
        # children, and the line that resumes the call no longer shows its flags.
        self._thread_clones = set()

    def refresh(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            m = self._UNFINISHED.match(line)
            if m:
                if "CLONE_THREAD" in line:
                    self._thread_clones.add(int(m.group(1)))
                continue
            m = self._CLONE.match(line)
            if m:
                parent = int(m.group(1))
                if "CLONE_THREAD" in line or ("resumed>" in line
                                              and parent in self._thread_clones):
                    self._thread_clones.discard(parent)
                    continue
                self.forks.append((parent, int(m.group(2))))
                continue
            m = self._EXITED.match(line)
            if m:
                self.exits[int(m.group(1))] = ExitStatus(int(m.group(1)), code=int(m.group(2)))
                continue
            m = self._KILLED.match(line)
            if m:
                self.exits[int(m.group(1))] = ExitStatus(int(m.group(1)), signal_name=m.group(2))


def _parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses: fields follow the last ')'.
    return int(stat[stat.rindex(b")") + 2:].split()[1])


def _live_children(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and _parent_of(int(entry)) == pid:
            children.append(int(entry))
    return sorted(children)


class Namespace:
    """A private namespace with its agent and the capture of its /dev/log."""

    def __init__(self, make_run_dir=True, prepare=(), occupy_port=False, run_as_uid=None):
        if run_as_uid is not None and os.geteuid() != 0:
            raise RuntimeError("running the server as another uid needs root")
        self.dir = tempfile.mkdtemp(prefix="rz-")
        self.run_as_uid = run_as_uid
        self.servers = []
        self._lines = []
        self._synced = 0
        self._sync_sent = 0
        self._cond = threading.Condition()
        self._lock = threading.Lock()
        self._closed = False
        self.agent = None
        try:
            self._start(make_run_dir, list(prepare), occupy_port)
        except BaseException:
            self.close()
            raise

    # --- set-up ---------------------------------------------------------------

    def _start(self, make_run_dir, prepare, occupy_port):
        os.chmod(self.dir, 0o755)
        dev = os.path.join(self.dir, "dev")
        os.mkdir(dev)
        os.chmod(dev, 0o755)
        nodes = [n for n in _DEV_NODES if os.path.exists("/dev/" + n)]
        for node in nodes:
            open(os.path.join(dev, node), "w").close()
        for name, target in _DEV_LINKS.items():
            os.symlink(target, os.path.join(dev, name))
        os.mkdir(os.path.join(dev, "shm"))
        os.mkdir(os.path.join(self.dir, "clients"))

        self._log_socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._log_socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self._log_socket.bind(os.path.join(dev, "log"))
        os.chmod(os.path.join(dev, "log"), 0o666)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

        config = {
            "dir": self.dir,
            "dev_nodes": nodes,
            "make_run_dir": make_run_dir,
            "prepare": prepare,
            "occupy_tcp": [PORT] if occupy_port else [],
            "run_as_uid": self.run_as_uid,
        }
        config_path = os.path.join(self.dir, "agent.json")
        with open(config_path, "w") as f:
            json.dump(config, f)

        self.control, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        if self.run_as_uid is None:
            unshare = ["unshare", "--user", "--map-root-user", "--mount", "--net"]
        else:
            unshare = ["unshare", "--mount", "--net"]
        with open(os.path.join(self.dir, "agent.stderr"), "wb") as err:
            self.agent = subprocess.Popen(
                unshare + ["--", sys.executable if sys.executable.startswith("/usr/bin/")
                           else "/usr/bin/python3",
                           os.path.join(HERE, "agent.py"), str(theirs.fileno()), config_path],
                pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        theirs.close()
        ready = self._receive(timeout(20))[0]
        if "error" in ready:
            raise RuntimeError(ready["error"] + "\n" + self._agent_stderr())

    def _agent_stderr(self):
        try:
            with open(os.path.join(self.dir, "agent.stderr"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _read_log(self):
        while True:
            try:
                data = self._log_socket.recv(1 << 17)
            except OSError:
                return
            with self._cond:
                if data.startswith(_SYNC_MARK):
                    self._synced = int(data[len(_SYNC_MARK):])
                else:
                    self._lines.append(LogLine(data.decode("utf-8", "replace"), data))
                self._cond.notify_all()

    def sync_log(self):
        """Returns once every datagram sent to /dev/log before the call has been read.

        Datagrams of one socket queue in order, so a marker sent now comes out after all
        of them.  Used before checking that some line was *not* logged.
        """
        with self._cond:
            self._sync_sent += 1
            mark = self._sync_sent
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(_SYNC_MARK + str(mark).encode(), self._log_socket.getsockname())
        deadline = time.monotonic() + timeout(10)
        with self._cond:
            while self._synced < mark:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the log reader did not catch up")
                self._cond.wait(remaining)

    # --- agent requests -------------------------------------------------------

    def _receive(self, seconds):
        self.control.settimeout(seconds)
        try:
            data, fds, _, _ = socket.recv_fds(self.control, 1 << 16, 4)
        except socket.timeout:
            raise AssertionError("the namespace agent did not answer\n" + self._agent_stderr())
        if not data:
            raise AssertionError("the namespace agent ended\n" + self._agent_stderr())
        return json.loads(data), fds

    def request(self, op, **args):
        """Sends one request to the agent; returns (reply, descriptors)."""
        with self._lock:
            self.control.sendmsg([json.dumps(dict(args, op=op)).encode()])
            return self._receive(timeout(20))

    def lstat(self, path):
        """{'exists': bool, 'mode': int, 'size': int} of a path inside the namespace."""
        reply, _ = self.request("lstat", path=path)
        if "error" in reply:
            raise AssertionError(reply["error"])
        return reply

    def exists(self, path):
        return self.lstat(path)["exists"]

    def read_file(self, path):
        """The content of a file inside the namespace as text, or None when missing."""
        reply, _ = self.request("read", path=path)
        if "error" in reply:
            if reply.get("errno") == 2:
                return None
            raise AssertionError(reply["error"])
        return reply["data"]

    def prepare(self, *steps):
        """Runs set-up steps inside: ("mkdir", p), ("symlink", target, p), ("write", p, text),
        ("unlink", p)."""
        reply, _ = self.request("prepare", steps=[list(s) for s in steps])
        if "error" in reply:
            raise AssertionError(reply["error"])

    def occupy_port(self, port=PORT):
        reply, _ = self.request("occupy_tcp", port=port)
        if "error" in reply:
            raise AssertionError(reply["error"])

    def connect(self, family="unix", bind=None, path=SOCKET_PATH, port=PORT):
        """A connected socket to a server inside the namespace (raises OSError on failure).

        For UNIX, `bind` names the client's own address: a relative path (bound in a
        scratch folder) or "\\0name" for an abstract name; None leaves it unbound.
        """
        reply, fds = self.request("connect", family=family, bind=bind, path=path, port=port)
        if "error" in reply:
            raise OSError(reply.get("errno") or 0, reply["error"])
        return socket.socket(fileno=fds[0])

    # --- servers --------------------------------------------------------------

    def start_server(self, **options):
        """Starts one server here (see Server for the options); returns it."""
        server = Server(self, len(self.servers), **options)
        self.servers.append(server)
        return server

    # --- system log -----------------------------------------------------------

    def log_lines(self, pid=None, sync=True):
        """Every log line read so far (after a sync_log, unless sync=False)."""
        if sync:
            self.sync_log()
        with self._cond:
            lines = list(self._lines)
        if pid is not None:
            lines = [l for l in lines if l.pid == pid]
        return lines

    def wait_log(self, pattern, seconds=5.0, pid=None, after=0):
        """Waits for a log line and returns it.

        `pattern`: a text (the whole line text must equal it) or a compiled regex
        (searched in the text).  `pid` limits the search to one process's lines;
        `after` skips the first lines (an index, e.g. len(log_lines())).
        """
        matches = _matcher(pattern)
        deadline = time.monotonic() + timeout(seconds)
        with self._cond:
            while True:
                for line in self._lines[after:]:
                    if (pid is None or line.pid == pid) and matches(line.text):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    texts = "\n".join("  [%s] %r" % (l.pid, l.text) for l in self._lines)
                    raise AssertionError("no log line matching %r within %.1f s; log:\n%s"
                                         % (pattern, timeout(seconds), texts))
                self._cond.wait(remaining)

    # --- end ------------------------------------------------------------------

    def close(self):
        if self._closed:
            return
        self._closed = True
        if self.agent is not None:
            # The agent leads its own process group, which holds every server and child.
            try:
                os.killpg(self.agent.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.agent.wait()
        try:
            self.control.close()
        except AttributeError:
            pass
        try:
            self._log_socket.close()
        except AttributeError:
            pass
        if not os.environ.get("RIZIZUZE_E2E_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def diagnostics(self):
        parts = ["namespace dir: %s" % self.dir]
        for server in self.servers:
            parts.append(server.diagnostics())
        parts.append("log:")
        parts.extend("  [%s] %r" % (l.pid, l.text) for l in self.log_lines())
        agent = self._agent_stderr()
        if agent:
            parts.append("agent stderr:\n" + agent)
        return "\n".join(parts)


def _matcher(pattern):
    if isinstance(pattern, re.Pattern):
        return lambda text: pattern.search(text) is not None
    return lambda text: text == pattern


def write_scenario(path, source="", debug=None):
    """Writes a scenario file for the stand-in back end.

    debug=True/False sets IsRIZIzuzeAuthDebug to 1/0 unless the source's own SETTINGS
    already names it.
    """
    text = source
    if debug is not None:
        text += ("\n\nSETTINGS = dict(globals().get('SETTINGS') or {})\n"
                 "SETTINGS.setdefault('IsRIZIzuzeAuthDebug', %d)\n" % (1 if debug else 0))
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)


class Server:
    """One run of the server binary inside a Namespace.

    Options: scenario (source text of the stand-in scenario), debug (True/False/None),
    modules ({file name: source} put in a folder before the stand-in on PYTHONPATH),
    standin (False leaves the stand-in off PYTHONPATH: only `modules` are found),
    trace_children (run under strace -f to see children and exit statuses),
    sigint_ignored (start with SIGINT ignored), env (extra environment), wait_ready
    (wait for the pid file before returning; False for start-up failures).
    """

    def __init__(self, namespace, index, scenario="", debug=None, modules=None,
                 trace_children=False, sigint_ignored=False, env=None, wait_ready=True,
                 standin=True):
        self.namespace = namespace
        self.index = index
        d = namespace.dir
        self.scenario_path = os.path.join(d, "scenario-%d.py" % index)
        self.record_path = os.path.join(d, "record-%d.jsonl" % index)
        self.stdout_path = os.path.join(d, "server-%d.stdout" % index)
        self.stderr_path = os.path.join(d, "server-%d.stderr" % index)
        self.strace_path = os.path.join(d, "strace-%d.out" % index) if trace_children else None
        write_scenario(self.scenario_path, scenario, debug)
        # The server may run as another uid: let it append to the record.
        open(self.record_path, "w").close()
        os.chmod(self.record_path, 0o666)

        path = [STANDIN_DIR] if standin else []
        if modules:
            extra = os.path.join(d, "modules-%d" % index)
            os.mkdir(extra)
            os.chmod(extra, 0o755)
            for name, source in modules.items():
                with open(os.path.join(extra, name), "w") as f:
                    f.write(source)
            path.insert(0, extra)
        environment = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG": "C.UTF-8",
            "HOME": d,
            "PYTHONPATH": ":".join(path),
            "PYTHONDONTWRITEBYTECODE": "1",
            "RIZIZUZE_STANDIN": self.scenario_path,
            "RIZIZUZE_STANDIN_RECORD": self.record_path,
        }
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        if trace_children and SANITIZED:
            # LeakSanitizer stops the world with ptrace, which fails under strace.
            environment["ASAN_OPTIONS"] = ":".join(
                filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        environment.update(env or {})

        argv = [BINARY]
        if namespace.run_as_uid is not None:
            uid = str(namespace.run_as_uid)
            argv = ["setpriv", "--reuid", uid, "--regid", uid, "--clear-groups", "--"] + argv
        if trace_children:
            argv = ["strace", "-f", "-q", "--seccomp-bpf",
                    "-e", "trace=clone,clone3,fork,vfork", "-o", self.strace_path] + argv
        self._strace = _StraceLog(self.strace_path) if trace_children else None
        self._claimed = set()
        self._exit = None

        reply, _ = namespace.request("start", argv=argv, env=environment, cwd=d,
                                     stdout=self.stdout_path, stderr=self.stderr_path,
                                     sigint_ignored=sigint_ignored)
        if "error" in reply:
            raise RuntimeError("could not start the server: " + reply["error"])
        self.launcher_pid = reply["pid"]
        if trace_children:
            # strace's own child running the server binary is the server; strace
            # also forks short-lived probes of its own at start.
            self.pid = wait_until(lambda: self._traced_server_pid() or self._strace_first_pid(),
                                  10, "the traced server's pid")
        else:
            self.pid = self.launcher_pid
        if wait_ready:
            self.wait_ready()

    def _traced_server_pid(self):
        for pid in _live_children(self.launcher_pid):
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(BINARY):
                    return pid
            except OSError:
                pass
        return None

    def _strace_first_pid(self):
        # Every line of `strace -f` starts with the pid; the first is the server's.
        try:
            with open(self.strace_path, "rb") as f:
                first = f.readline()
        except FileNotFoundError:
            return None
        m = re.match(rb"(\d+) ", first)
        return int(m.group(1)) if m else None

    # --- state ----------------------------------------------------------------

    def wait_ready(self, seconds=10.0):
        """Waits until the server has written its pid file (both listeners are up)."""
        def ready():
            if self.poll_exit() is not None:
                raise AssertionError("the server ended during start-up: %r\n%s"
                                     % (self._exit, self.diagnostics()))
            return self.namespace.read_file(PID_PATH) == str(self.pid)
        wait_until(ready, seconds, "the pid file of server %d" % self.pid)
        return self

    def poll_exit(self):
        """The server's ExitStatus once it has ended, else None."""
        if self._exit is not None:
            return self._exit
        if self._strace is not None:
            # strace itself lingers while the server's children live.
            self._strace.refresh()
            self._exit = self._strace.exits.get(self.pid)
            return self._exit
        reply, _ = self.namespace.request("poll", pid=self.launcher_pid)
        code = reply.get("returncode")
        if code is None:
            return None
        if code < 0:
            self._exit = ExitStatus(self.pid, signal_name=signal.Signals(-code).name)
        else:
            self._exit = ExitStatus(self.pid, code=code)
        return self._exit

    def wait_exit(self, seconds=10.0):
        """Waits for the server to end; returns its ExitStatus."""
        return wait_until(self.poll_exit, seconds, "server %d to end" % self.pid)

    def is_running(self):
        return self.poll_exit() is None

    def signal(self, signum):
        os.kill(self.pid, signum)

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def pid_file(self):
        """The pid file's content, or None when there is none."""
        return self.namespace.read_file(PID_PATH)

    def exists(self, path):
        return self.namespace.exists(path)

    def lstat(self, path):
        return self.namespace.lstat(path)

    def _prlimit(self, which, soft=None):
        uid = self.namespace.run_as_uid
        code = ("import resource, sys\n"
                "pid, which, soft = (int(a) for a in sys.argv[1:])\n"
                "old = resource.prlimit(pid, which)\n"
                "if soft != -2:\n"
                "    resource.prlimit(pid, which, (soft, old[1]))\n"
                "print(old[0], old[1])\n")
        args = [str(self.pid), str(which), str(-2 if soft is None else soft)]
        if uid is None:
            out = subprocess.run(["/usr/bin/python3", "-c", code] + args, check=True,
                                 capture_output=True, text=True, timeout=timeout(20)).stdout
        else:
            # Without CAP_SYS_RESOURCE (a container's root often lacks it) only a process
            # of the same uid may read or change another's limits.
            out = subprocess.run(["/usr/bin/python3", "-c", code] + args, check=True,
                                 capture_output=True, text=True, timeout=timeout(20),
                                 user=uid, group=uid, extra_groups=[]).stdout
        return tuple(int(v) for v in out.split())

    def limit(self, which):
        """The server's (soft, hard) limit, e.g. for resource.RLIMIT_NOFILE."""
        return self._prlimit(which)

    def set_soft_limit(self, which, soft):
        """Sets the running server's soft limit (hard one unchanged); returns the old pair."""
        return self._prlimit(which, soft)

    def open_fds(self):
        return sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % self.pid))

    # --- log and record ---------------------------------------------------------

    def log_lines(self, pid=None):
        """The namespace's log lines (every server and child in it), optionally of one pid."""
        return self.namespace.log_lines(pid)

    def log_texts(self, pid=None):
        return [l.text for l in self.namespace.log_lines(pid)]

    def wait_log(self, pattern, seconds=5.0, pid=None, after=0):
        return self.namespace.wait_log(pattern, seconds, pid, after)

    def records(self, op=None, pid=None):
        """The stand-in's call record: dicts {"pid", "op", "args"} in call order."""
        out = []
        with open(self.record_path, encoding="utf-8") as f:
            for line in f:
                if not line.endswith("\n"):
                    break
                entry = json.loads(line)
                if (op is None or entry["op"] == op) and (pid is None or entry["pid"] == pid):
                    out.append(entry)
        return out

    # --- connections and children ---------------------------------------------

    def _children_so_far(self):
        if self._strace is not None:
            self._strace.refresh()
            return [c for p, c in self._strace.forks if p == self.pid]
        return _live_children(self.pid)

    def connect(self, family="unix", bind=None, expect_child=True):
        """A fake proxy connected to this server.

        family "unix" or "tcp"; bind as in Namespace.connect.  With expect_child, the
        connection's child pid is the first child forked after the connection that no
        other connection has claimed (connections made one after another map in order);
        set it False for a connection the server is expected to drop.
        """
        before = set(self._children_so_far())
        sock = self.namespace.connect(family=family, bind=bind)
        resolver = None
        if expect_child:
            def resolver(seconds):
                def new_child():
                    for pid in self._children_so_far():
                        if pid not in before and pid not in self._claimed:
                            return pid
                    return None
                pid = wait_until(new_child, seconds, "the child of a %s connection" % family)
                self._claimed.add(pid)
                return pid
        return fake_proxy.Proxy(sock, resolver, description="%s bind=%r" % (family, bind),
                                scale=SCALE)

    def child_pids(self):
        """The server's children seen so far (all of them when traced, the live ones
        otherwise)."""
        return self._children_so_far()

    def child_exit(self, pid_or_predicate, seconds=5.0):
        """Waits for a child to end (needs trace_children); returns its ExitStatus.

        A predicate (pid -> bool) picks the first matching child that has ended.
        """
        if self._strace is None:
            raise AssertionError("child exit statuses need trace_children=True")
        if callable(pid_or_predicate):
            predicate = pid_or_predicate
        else:
            predicate = lambda pid: pid == pid_or_predicate

        def ended():
            self._strace.refresh()
            for pid, _ in [(c, p) for p, c in self._strace.forks if p == self.pid]:
                if predicate(pid) and pid in self._strace.exits:
                    return self._strace.exits[pid]
            return None
        return wait_until(ended, seconds, "a child of server %d to end" % self.pid)

    def proc_status(self, pid=None):
        """/proc/PID/status of the server (or of another pid) as a dict of texts."""
        with open("/proc/%d/status" % (pid or self.pid)) as f:
            return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)

    def process_alive(self, pid):
        """True while pid runs (a zombie counts as ended)."""
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                stat = f.read()
        except OSError:
            return False
        return stat[stat.rindex(b")") + 2:][:1] not in (b"Z", b"X")

    # --- end ------------------------------------------------------------------

    def diagnostics(self):
        lines = ["server %d (pid %s): exit %r" % (self.index, getattr(self, "pid", None),
                                                  self._exit)]
        for label, path in (("stderr", self.stderr_path), ("stdout", self.stdout_path)):
            try:
                with open(path, errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            if text:
                lines.append("%s:\n%s" % (label, text))
        return "\n".join(lines)
