"""The server process end to end: start-up, listeners, pid file, children, signals."""

import ast
import errno
import os
import re
import resource
import signal
import stat
import time

import pytest

import harness
from harness import PID_PATH, SOCKET_PATH, START_MESSAGE

DEBUG_INIT = "[DEBUG]: AuthentifierSharedData initialize.."
SOCKET_CLOSED_DEBUG = "[DEBUG]: RDS Proxy Authenticator socket Closed"
WARN_TERMINATED = "[WARN]: RDS Proxy Authenticator socket exception [Terminated]"
INFO_TERMINATED = "[INFO]: RDS Proxy Authenticator Socket [Terminated]"
CONNECTION_FROM = "[INFO]: ACLPassthrough receive connection from [%s]"


def is_socket(server, path):
    info = server.lstat(path)
    return info["exists"] and stat.S_ISSOCK(info["mode"])


def served(server, family="unix"):
    """Connects, checks that a child takes the connection, and closes it again."""
    proxy = server.connect(family)
    pid = proxy.child_pid()
    assert pid != server.pid
    proxy.close()
    return pid


# --- start-up ---------------------------------------------------------------------

def test_a_started_server_logs_the_start_message_first_and_writes_its_pid_file(start_server):
    server = start_server(scenario="""
import os
def database_maitenance(self):
    record("maintenance sees", os.path.exists("/var/run/rizizuze/auth.sock"),
           os.path.exists("/var/run/rizizuze/auth.pid"))
""")
    lines = server.log_lines()
    assert lines[0].text == START_MESSAGE
    assert lines[0].pid == server.pid
    assert lines[0].ident == "rizizuze-auth"
    # Facility user, priority info.
    assert lines[0].priority == 14
    assert server.pid_file() == str(server.pid)
    assert is_socket(server, SOCKET_PATH)

    mine = [(r["op"], r["args"]) for r in server.records(pid=server.pid)]
    assert mine == [
        ("GET_INFO_INT", ["'IsRIZIzuzeAuthDebug'"]),
        ("rdsrdp", ["False"]),
        ("database_maitenance", []),
        # The maintenance runs once both listeners and the pid file are there.
        ("maintenance sees", ["True", "True"]),
    ]
    served(server, "unix")
    served(server, "tcp")
    # Serving connections asks nothing more of the server's back-end object.
    assert [(r["op"], r["args"]) for r in server.records(pid=server.pid)] == mine


@pytest.mark.parametrize("leftover", [
    pytest.param([("write", SOCKET_PATH, "stale")], id="regular file"),
    pytest.param([("write", "/var/run/rizizuze/target", "keep me"),
                  ("symlink", "/var/run/rizizuze/target", SOCKET_PATH)],
                 id="symlink to a file"),
])
def test_a_file_left_at_the_socket_path_is_replaced_by_the_new_socket(start_server, leftover):
    server = start_server(prepare=leftover)
    assert is_socket(server, SOCKET_PATH)
    served(server, "unix")
    if len(leftover) == 2:
        # Removing the link must not remove what it points to.
        assert server.namespace.read_file("/var/run/rizizuze/target") == "keep me"


def test_a_socket_left_by_an_ended_server_is_replaced_by_the_next_one(namespaces):
    ns = namespaces()
    first = ns.start_server()
    first.signal(signal.SIGKILL)
    assert first.wait_exit().signal == "SIGKILL"
    assert ns.exists(SOCKET_PATH)
    second = ns.start_server()
    assert second.pid_file() == str(second.pid)
    served(second, "unix")


# Each row: what is set up, the error text expected on stderr, what must be at the
# socket path afterwards (True: a socket, None: nothing, "keep": what was set up) and at
# the pid path (True: the server's pid, False: nothing, "keep": what was set up).
START_UP_FAILURES = [
    pytest.param(dict(prepare=[("mkdir", SOCKET_PATH)]), "Is a directory", "keep", False,
                 id="directory at the socket path"),
    pytest.param(dict(prepare=[("symlink", "/var/run/rizizuze/nowhere", SOCKET_PATH)]),
                 "Address already in use", "keep", False, id="dangling symlink at the socket path"),
    pytest.param(dict(make_run_dir=False), "No such file or directory", None, False,
                 id="run directory missing"),
    pytest.param(dict(occupy_port=True), "Address already in use", True, False,
                 id="TCP port in use"),
    pytest.param(dict(prepare=[("mkdir", PID_PATH)]), "Is a directory", True, "keep",
                 id="pid file cannot be written"),
    pytest.param(dict(scenario="def rdsrdp(debug):\n    raise ValueError('back end down')\n"),
                 "ValueError: back end down", True, True, id="rdsrdp raises"),
    pytest.param(dict(scenario="def database_maitenance(self):\n"
                               "    raise LookupError('maintenance failed')\n"),
                 "LookupError: maintenance failed", True, True, id="database_maitenance raises"),
]


@pytest.mark.parametrize("options, error, socket_file, pid_file", START_UP_FAILURES)
def test_a_failed_start_up_step_ends_the_server_with_status_1_and_a_report_on_stderr(
        start_server, options, error, socket_file, pid_file):
    server = start_server(wait_ready=False, **options)
    assert server.wait_exit().code == 1
    assert error in server.stderr()
    # The start message stands in the log, and nothing after it.
    assert server.log_texts() == [START_MESSAGE]

    info = server.lstat(SOCKET_PATH)
    if socket_file is True:
        assert stat.S_ISSOCK(info["mode"])
    elif socket_file == "keep":
        kind = options["prepare"][0][0]
        check = stat.S_ISDIR if kind == "mkdir" else stat.S_ISLNK
        assert info["exists"] and check(info["mode"])
    else:
        assert not info["exists"]

    if pid_file is True:
        assert server.pid_file() == str(server.pid)
    elif pid_file == "keep":
        assert stat.S_ISDIR(server.lstat(PID_PATH)["mode"])
    else:
        assert not server.exists(PID_PATH)


_UNIX_WITH_GET_INFO_INT = "def GET_INFO_INT(name):\n    return 0\n__all__ = ['GET_INFO_INT']\n"
_RDSPROXYCLASS_ALONE = ("def GET_INFO_INT(name):\n    return 0\n"
                        "def rdsrdp(debug):\n    return object()\n"
                        "__all__ = ['GET_INFO_INT', 'rdsrdp']\n")
_RDSPROXYCLASS_WITH_RDSRDP = "from standin_core import rdsrdp\n__all__ = ['rdsrdp']\n"

BROKEN_BACK_ENDS = [
    pytest.param(dict(standin=False, modules={"unix.py": _UNIX_WITH_GET_INFO_INT}),
                 "No module named 'rdsproxyclass'", id="rdsproxyclass missing"),
    pytest.param(dict(standin=False, modules={"rdsproxyclass.py": _RDSPROXYCLASS_ALONE}),
                 "No module named 'unix'", id="unix missing"),
    pytest.param(dict(modules={"rdsproxyclass.py": "raise RuntimeError('cannot load rules')\n"}),
                 "RuntimeError: cannot load rules", id="rdsproxyclass raises on import"),
    pytest.param(dict(modules={"unix.py": "raise OSError(13, 'settings unreadable')\n"}),
                 "settings unreadable", id="unix raises on import"),
    pytest.param(dict(modules={"unix.py": "__all__ = []\n",
                               "rdsproxyclass.py": _RDSPROXYCLASS_WITH_RDSRDP}),
                 "GET_INFO_INT", id="GET_INFO_INT missing from both"),
    # A name outside a module's __all__ is not exported, even when the module has it.
    pytest.param(dict(modules={"unix.py": "def GET_INFO_INT(name):\n    return 0\n__all__ = []\n",
                               "rdsproxyclass.py": _RDSPROXYCLASS_WITH_RDSRDP}),
                 "GET_INFO_INT", id="GET_INFO_INT defined but not exported"),
    pytest.param(dict(scenario="SETTINGS = {'IsRIZIzuzeAuthDebug': KeyError('no such setting')}\n"),
                 "no such setting", id="GET_INFO_INT raises"),
    pytest.param(dict(scenario="class Odd:\n"
                               "    def __eq__(self, other):\n"
                               "        raise TypeError('not comparable')\n"
                               "SETTINGS = {'IsRIZIzuzeAuthDebug': Odd()}\n"),
                 "TypeError: not comparable", id="the debug setting cannot be compared"),
]


@pytest.mark.parametrize("options, error", BROKEN_BACK_ENDS)
def test_a_back_end_that_cannot_be_loaded_stops_the_server_before_it_logs_or_binds(
        start_server, options, error):
    server = start_server(wait_ready=False, **options)
    assert server.wait_exit().code == 1
    assert error in server.stderr()
    assert server.log_texts() == []
    assert not server.exists(SOCKET_PATH)
    assert not server.exists(PID_PATH)


@pytest.mark.parametrize("override", ["GET_INFO_INT", "rdsrdp"])
def test_a_name_that_both_back_end_modules_export_is_taken_from_unix(start_server, override):
    modules = {}
    if override == "rdsrdp":
        # unix exports its own rdsrdp besides the stand-in's settings reader.
        modules["unix.py"] = (
            "from standin_core import GET_INFO_INT, Backend, record\n"
            "def rdsrdp(debug):\n"
            "    record('unix.rdsrdp', debug)\n"
            "    return Backend(debug)\n"
            "__all__ = ['GET_INFO_INT', 'rdsrdp']\n")
    server = start_server(modules=modules, trace_children=True)
    proxy = server.connect("unix")
    child = proxy.child_pid()
    proxy.close()
    assert server.child_exit(child).code == 0

    # rdsproxyclass's own reader would have turned DEBUG on and the screen off.
    assert server.records(op="rdsproxyclass.GET_INFO_INT") == []
    assert [r["args"] for r in server.records(op="GET_INFO_INT", pid=server.pid)] == [
        ["'IsRIZIzuzeAuthDebug'"]]
    assert [r["args"] for r in server.records(op="GET_INFO_INT", pid=child)] == [
        ["'AllowAuthenticateScreen'"], ["'RDPRejectErrors'"]]
    assert DEBUG_INIT not in server.log_texts()
    if override == "rdsrdp":
        assert server.records(op="rdsrdp") == []
        makers = [r["pid"] for r in server.records(op="unix.rdsrdp")]
        assert makers == [server.pid, child]


@pytest.mark.parametrize("value, on", [
    (1, True), (True, True), (1.0, True),
    (0, False), (2, False), (None, False), ("1", False), (False, False),
])
def test_debug_is_on_only_when_the_debug_setting_equals_1(start_server, value, on):
    server = start_server(scenario="SETTINGS = {'IsRIZIzuzeAuthDebug': %r}\n" % (value,),
                          trace_children=True)
    proxy = server.connect("unix")
    child = proxy.child_pid()
    proxy.close()
    assert server.child_exit(child).code == 0

    # The flag reaches the back end as a boolean, in the server and in the child.
    assert [r["args"] for r in server.records(op="rdsrdp")] == [[repr(on)], [repr(on)]]
    texts = server.log_texts(pid=child)
    if on:
        assert DEBUG_INIT in texts
        assert texts[-1] == SOCKET_CLOSED_DEBUG
    else:
        assert texts == []
    # Read once, by the server; children inherit it.
    debug_reads = [r for r in server.records(op="GET_INFO_INT")
                   if r["args"] == ["'IsRIZIzuzeAuthDebug'"]]
    assert [r["pid"] for r in debug_reads] == [server.pid]


# --- signals ----------------------------------------------------------------------

def test_sigint_ends_the_waiting_server_at_once_with_status_1_and_a_report_on_stderr(server):
    began = time.monotonic()
    server.signal(signal.SIGINT)
    status = server.wait_exit()
    elapsed = time.monotonic() - began
    assert status.code == 1
    assert re.search("interrupt", server.stderr(), re.IGNORECASE)
    assert server.log_texts() == [START_MESSAGE]
    if not harness.SANITIZED:
        # Not at the end of the current 1-second wait.
        assert elapsed < 0.9


def test_sigint_has_no_effect_on_a_server_started_with_sigint_ignored(start_server):
    server = start_server(sigint_ignored=True)
    server.signal(signal.SIGINT)
    # Two connections served after the signal: the server went round its loop.
    served(server, "unix")
    served(server, "tcp")
    server.signal(signal.SIGINT)
    served(server, "unix")
    assert server.is_running()
    assert server.stderr() == ""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1])
def test_the_server_has_no_handler_for_term_hup_or_usr1(server, signum):
    server.signal(signum)
    assert server.wait_exit().signal == signal.Signals(signum).name
    assert server.log_texts() == [START_MESSAGE]
    # What the server leaves behind.
    assert server.pid_file() == str(server.pid)
    assert server.exists(SOCKET_PATH)


def test_a_server_left_alone_goes_on_waiting_and_logs_nothing(server):
    # The server sleeps in its 1-second wait; each wait that runs out and starts again
    # counts one more voluntary context switch.
    def switches():
        return int(server.proc_status()["voluntary_ctxt_switches"])
    first = switches()
    harness.wait_until(lambda: switches() > first, 5, "a wait to run out")
    assert server.is_running()
    assert server.log_texts() == [START_MESSAGE]
    served(server, "unix")


def _ignored(server, pid, signum):
    return bool(int(server.proc_status(pid)["SigIgn"], 16) & (1 << (signum - 1)))


def test_the_server_ignores_sigchld_and_sigpipe_and_a_child_ignores_only_sigpipe(server):
    assert _ignored(server, server.pid, signal.SIGCHLD)
    assert _ignored(server, server.pid, signal.SIGPIPE)
    proxy = server.connect("unix")
    child = proxy.child_pid()
    # The session has started once it made its back-end object.
    harness.wait_until(lambda: server.records(op="rdsrdp", pid=child), 5, "the session")
    assert not _ignored(server, child, signal.SIGCHLD)
    assert _ignored(server, child, signal.SIGPIPE)
    proxy.close()


_LIST_FDS = """
import os, subprocess
def open_fds(where):
    # close_fds=False: the program gets every descriptor that is not close-on-exec.
    out = subprocess.run(["/bin/ls", "-l", "/proc/self/fd"], capture_output=True, text=True,
                         close_fds=False, env={"LC_ALL": "C"}).stdout
    fds = [line.split(" ", 8)[-1] for line in out.splitlines()[1:]]
    record(where, *[fd for fd in fds if "/proc/" not in fd])
def database_maitenance(self):
    open_fds("fds in the server")
def rdsrdp(debug):
    if in_child():
        open_fds("fds in a child")
    return Backend(debug)
"""


def test_no_descriptor_of_the_server_reaches_a_program_that_the_back_end_runs(start_server):
    server = start_server(scenario=_LIST_FDS)
    for family in ("unix", "tcp"):
        proxy = server.connect(family)
        harness.wait_until(lambda: server.records(op="rdsrdp", pid=proxy.child_pid()), 5,
                           "the session")
        proxy.close()
    listings = [[ast.literal_eval(a) for a in r["args"]] for r in server.records()
                if r["op"] in ("fds in the server", "fds in a child")]
    assert len(listings) == 3
    for fds in listings:
        # Only the program's own standard streams: /dev/null and two pipes.
        assert len(fds) == 3, fds
        assert fds[0].endswith("-> /dev/null")
        assert all("pipe:" in fd for fd in fds[1:]), fds


# --- connections and children -----------------------------------------------------

def test_each_connection_is_served_by_a_child_of_its_own(start_server):
    server = start_server(trace_children=True)
    proxies = []
    for family, bind in [("unix", None), ("tcp", None), ("unix", "abc")]:
        proxies.append(server.connect(family, bind=bind))
        proxies[-1].child_pid()
    children = [p.child_pid() for p in proxies]
    assert len(set(children)) == 3
    assert server.pid not in children
    for proxy, child in zip(proxies, children):
        assert server.process_alive(child)
        proxy.close()
        assert server.child_exit(child).code == 0
    # Each child made a back-end object of its own; the server made only its own.
    makers = [r["pid"] for r in server.records(op="rdsrdp")]
    assert sorted(makers) == sorted([server.pid] + children)
    assert server.is_running()


def test_connections_made_during_the_maintenance_run_are_served_after_it_unix_first(
        namespaces):
    ns = namespaces()
    release = os.path.join(ns.dir, "release")
    server = ns.start_server(trace_children=True, wait_ready=False, scenario="""
import os, time
def database_maitenance(self):
    # Holds the server in its maintenance run until the test lets it go.
    deadline = time.monotonic() + 60
    while not os.path.exists(%r):
        if time.monotonic() > deadline:
            raise TimeoutError("never released")
        time.sleep(0.005)
""" % release)
    harness.wait_until(lambda: server.records(op="database_maitenance"), 10,
                       "the maintenance run")
    tcp = server.connect("tcp")
    unix = server.connect("unix", bind="abc")
    open(release, "w").close()
    line = server.wait_log(CONNECTION_FROM % "abc")
    harness.wait_until(lambda: len(server.child_pids()) == 2, 5, "two children")
    # Both were waiting when the first wait ended: the UNIX listener is served first.
    assert server.child_pids()[0] == line.pid
    tcp.close()
    unix.close()


@pytest.mark.parametrize("family, bind, logged", [
    ("unix", "abc", True),
    ("unix", "a-longer-client-name", True),
    ("unix", "ab", False),
    ("unix", None, False),
    ("tcp", None, False),
])
def test_the_connection_line_names_a_unix_peer_bound_to_three_characters_or_more(
        start_server, family, bind, logged):
    server = start_server(trace_children=True)
    proxy = server.connect(family, bind=bind)
    child = proxy.child_pid()
    if logged:
        # Written before anything is received from the proxy.
        server.wait_log(CONNECTION_FROM % bind, pid=child)
    proxy.close()
    assert server.child_exit(child).code == 0
    texts = server.log_texts(pid=child)
    assert texts == ([CONNECTION_FROM % bind] if logged else [])


def test_a_unix_peer_bound_to_an_abstract_name_gets_a_connection_line(start_server):
    server = start_server()
    proxy = server.connect("unix", bind="\0rz-abstract-peer")
    line = server.wait_log(re.compile(r"receive connection from \["), pid=proxy.child_pid())
    assert line.text.startswith("[INFO]: ACLPassthrough receive connection from [")
    assert "rz-abstract-peer" in line.text
    proxy.close()


@pytest.mark.parametrize("family", ["unix", "tcp"])
def test_a_new_server_starts_while_a_child_of_the_ended_one_still_runs(namespaces, family):
    ns = namespaces()
    first = ns.start_server()
    proxy = first.connect(family)
    child = proxy.child_pid()
    first.signal(signal.SIGTERM)
    assert first.wait_exit().signal == "SIGTERM"
    # Left behind: the pid file of the ended server, its socket file, its child.
    assert first.pid_file() == str(first.pid)
    assert ns.exists(SOCKET_PATH)
    assert first.process_alive(child)

    # The child holds neither listener, so both addresses are free again.
    second = ns.start_server()
    assert second.pid_file() == str(second.pid)
    served(second, "unix")
    served(second, "tcp")
    assert second.process_alive(child)
    proxy.close()


def test_a_second_server_takes_the_socket_path_and_then_fails_at_the_tcp_bind(namespaces):
    ns = namespaces()
    first = ns.start_server()
    second = ns.start_server(wait_ready=False)
    assert second.wait_exit().code == 1
    assert "Address already in use" in second.stderr()
    # The path now names the second server's socket, which nobody listens on.
    with pytest.raises(OSError) as refused:
        ns.connect("unix")
    assert refused.value.errno == errno.ECONNREFUSED
    served(first, "tcp")
    assert first.pid_file() == str(first.pid)


# Lowering a limit of the running server makes accept or fork fail for a while.
TRANSIENT_FAILURES = [
    pytest.param("accept", resource.RLIMIT_NOFILE, "Too many open files", id="accept"),
    pytest.param("fork", resource.RLIMIT_NPROC, "Resource temporarily unavailable", id="fork"),
]


def _lowest_free_fd(pid):
    used = set(int(fd) for fd in os.listdir("/proc/%d/fd" % pid))
    n = 0
    while n in used:
        n += 1
    return n


@pytest.mark.parametrize("call, limit, error", TRANSIENT_FAILURES)
def test_a_transient_accept_or_fork_failure_drops_that_connection_and_the_server_goes_on(
        start_server, call, limit, error):
    options = {}
    if call == "accept" and harness.SANITIZED:
        pytest.skip("the sanitizer runtime needs free descriptors of its own (it probes"
                    " memory through a pipe), so a descriptor limit trips it first")
    if call == "fork":
        if os.geteuid() != 0:
            pytest.skip("the process limit binds only a non-root server, which needs root here")
        # The limit does not bind root, so the server runs as a uid of its own.
        options["run_as_uid"] = 20000 + os.getpid() % 40000
    server = start_server(**options)
    keeper = server.connect("unix")
    kept = keeper.child_pid()

    old = server.limit(limit)[0]
    # accept: no descriptor below the limit is free; fork: the server alone fills it.
    low = _lowest_free_fd(server.pid) if call == "accept" else 1
    server.set_soft_limit(limit, low)
    try:
        start = len(server.log_lines())
        dropped = server.connect("unix", expect_child=False)
        line = server.wait_log(re.compile(r"^\[ERROR\]: "), after=start)
        assert call in line.text and error in line.text
        dropped.expect_eof()
        assert server.is_running()
    finally:
        server.set_soft_limit(limit, old)

    served(server, "unix")
    served(server, "tcp")
    errors = [t for t in server.log_texts()[start:] if t.startswith("[ERROR]")]
    assert len(errors) == 1
    assert server.is_running()
    # The session that was running all along was left alone.
    assert server.process_alive(kept)
    keeper.close()


def _child_raises(error):
    return ("import sys\n"
            "def rdsrdp(debug):\n"
            "    if in_child():\n"
            "        raise %s\n"
            "    return Backend(debug)\n" % error)


# Each row: the scenario, whether DEBUG is on, the child's exit code, and the lines the
# child logs, each a text or a compiled pattern.  With DEBUG off they are all its lines;
# with DEBUG on they come in this order among its other debug lines, the last one last.
CHILD_ENDINGS = [
    pytest.param("", False, 0, [], id="proxy closes at once"),
    pytest.param("", True, 0, [DEBUG_INIT, SOCKET_CLOSED_DEBUG],
                 id="proxy closes at once, debug"),
    pytest.param(_child_raises("ValueError('no back end in the child')"), False, 1,
                 [WARN_TERMINATED], id="rdsrdp raises in the child"),
    pytest.param(_child_raises("ValueError('no back end in the child')"), True, 1,
                 [DEBUG_INIT, WARN_TERMINATED,
                  re.compile(r"^\[ERROR\]: Traceback .*ValueError: no back end in the child"
                             r"\n? \Z", re.DOTALL)],
                 id="rdsrdp raises in the child, debug"),
    pytest.param(_child_raises("ConnectionResetError(104, 'peer went away')"), False, 0,
                 [INFO_TERMINATED], id="socket error in the child"),
    pytest.param(_child_raises("ConnectionResetError(104, 'peer went away')"), True, 0,
                 [DEBUG_INIT, INFO_TERMINATED,
                  re.compile(r"^\[DEBUG\]: L\.535 \[.*peer went away.*\]\Z", re.DOTALL)],
                 id="socket error in the child, debug"),
    pytest.param(_child_raises("SystemExit(3)"), False, 3, [],
                 id="the back end asks the child to exit"),
    pytest.param(_child_raises("KeyboardInterrupt"), False, 1, [],
                 id="an interrupt in the child"),
]


def _matches(want, text):
    if isinstance(want, re.Pattern):
        return want.search(text) is not None
    return text == want


@pytest.mark.parametrize("scenario, debug, code, expected", CHILD_ENDINGS)
def test_a_child_ends_with_the_status_and_lines_of_what_ended_it(
        start_server, scenario, debug, code, expected):
    server = start_server(scenario=scenario, debug=debug, trace_children=True)
    proxy = server.connect("unix")
    child = proxy.child_pid()
    proxy.close()
    assert server.child_exit(child).code == code
    texts = server.log_texts(pid=child)
    if not debug:
        assert len(texts) == len(expected), texts
        assert all(_matches(w, t) for w, t in zip(expected, texts)), texts
    else:
        assert texts and _matches(expected[-1], texts[-1]), texts
        pending = list(expected)
        for text in texts:
            if pending and _matches(pending[0], text):
                pending.pop(0)
        assert pending == [], texts
    assert server.is_running()
