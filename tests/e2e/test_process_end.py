"""How a process ends: whatever the back end wrote, started or made in a child is
finished on every road out of the child, with the status and lines of that road, and
the server's own back-end object is finalized by the server alone.
"""

import json
import os
import re
import signal

import pytest

import harness
from fake_proxy import ASK
from proxy_session import (ALICE, CLOSE, CLOSING, CREDENTIALS as CREDENTIALS_LINE,
                           END_OF_KEEP_ALIVE, WAITING, WARN_TERMINATED)

EMPTY_PASSWORD = [("login", "alice"), ("password", ""), ("ip_client", "10.0.0.5")]
CHOICE = [("login", "srv01:alice")]


def credentials(length):
    """The credentials line of alice from 10.0.0.5, DEBUG off."""
    return CREDENTIALS_LINE % ("10.0.0.5", "alice", length, "False")

# A back end that, in each child, leaves behind what a plain Python process finishes
# as it ends: a file written and never flushed, a non-daemon thread still sleeping, an
# object with a finalizer and one with a weakref.finalize, both kept in the back end's
# globals, and an exit handler.  Each writes into the scenario's folder, under its
# name and the child's pid.  session_check also keeps an unflushed audit record and the
# store object itself, which a finalizer reads.  ROAD picks how the child ends.
BACK_END = r'''
import atexit, json, os, time, weakref

ROAD = %(road)r
THREAD_DELAY = %(delay)r
COLLECTOR = %(collector)r

SETTINGS = {"AllowAuthenticateScreen": 0, "RDPRejectErrors": 1} if ROAD == "refusal" else {}


def _out(name):
    return os.path.join(workdir, "%%s-%%d" %% (name, os.getpid()))


def _write(path, data):
    with open(path, "w") as f:
        f.write(json.dumps(data))


class Kept:
    """An object of the back end's own; its finalizer writes one last file."""

    def __init__(self, path):
        self.path = path

    # The globals may already be gone when a process ends: what the finalizer needs
    # is bound here.
    def __del__(self, open=open, dumps=json.dumps, monotonic=time.monotonic):
        with open(self.path, "w") as f:
            f.write(dumps({"finalized": monotonic(), "store": getattr(self, "store", None)
                           and self.store.get("login")}))


def _worker(path):
    time.sleep(THREAD_DELAY)
    _write(path, {"ended": time.monotonic()})


def _at_exit(path):
    _write(path, {"ran": time.monotonic()})


def rdsrdp(debug):
    backend = Backend(debug)
    if in_child():
        if COLLECTOR == "off":
            import gc
            gc.disable()
        log = open(_out("unflushed"), "w")
        log.write("written, never flushed\n")
        state["log"] = log
        state["kept"] = Kept(_out("finalizer"))
        state["other"] = Backend(debug)
        weakref.finalize(state["other"], _write, _out("weakref"), {"finalized": True})
        start_thread(_worker, _out("thread"))
        atexit.register(_at_exit, _out("atexit"))
    return backend


def session_check(self, shared):
    audit = open(_out("audit"), "a")
    audit.write("check by %%s\n" %% shared.get("login"))
    state.setdefault("audits", []).append(audit)
    state["kept"].store = shared
    return 999 if ROAD == "999" else 0


def BuildConnection(self, *args):
    if ROAD == "exit request":
        raise SystemExit(3)
    if ROAD == "error":
        raise LookupError("no connection data")
    return defaults.BuildConnection(self, *args)
'''


def reach_wait_loop(proxy):
    """Plays the dialogue up to the keep-alive loop (the stand-in's default answers)."""
    proxy.send(ALICE)
    proxy.recv_packet()  # the selector request
    proxy.send([])
    proxy.recv_packet()  # the selector data
    proxy.send(CHOICE)


def refuse(server, proxy, child):
    proxy.send(EMPTY_PASSWORD)
    assert proxy.recv_packet() == CLOSE


def proxy_closes(server, proxy, child):
    reach_wait_loop(proxy)
    proxy.recv_packet()
    proxy.recv_packet()
    server.wait_log(WAITING, pid=child)
    proxy.close()


def check_says_999(server, proxy, child):
    reach_wait_loop(proxy)
    proxy.recv_packet()
    proxy.recv_packet()
    proxy.send([("keepalive", ASK)])
    proxy.expect_eof()


def sigint(server, proxy, child):
    reach_wait_loop(proxy)
    proxy.recv_packet()
    proxy.recv_packet()
    server.wait_log(WAITING, pid=child)
    os.kill(child, signal.SIGINT)


def build_connection_fails(server, proxy, child):
    reach_wait_loop(proxy)
    proxy.expect_eof()


# Each row: the road, how the test drives it, the child's status, the child's last log
# lines (all of them with None first), whether session_check ran, and what the child
# writes on standard error (a pattern, or None for nothing).
ROADS = [
    pytest.param("refusal", refuse, 0, [None, credentials(0)], False, None, id="refusal"),
    pytest.param("proxy closes", proxy_closes, 0, CLOSING, False, None,
                 id="end of session, the proxy closes"),
    pytest.param("999", check_says_999, 0, [END_OF_KEEP_ALIVE] + CLOSING, True, None,
                 id="999 from session_check"),
    pytest.param("sigint", sigint, 1, [WAITING], False,
                 re.compile(r"\AKeyboardInterrupt\n\Z"), id="SIGINT"),
    pytest.param("exit request", build_connection_fails, 3, [None, credentials(6)], False,
                 None, id="exit request of the back end"),
    pytest.param("error", build_connection_fails, 1, [None, credentials(6), WARN_TERMINATED],
                 False, None, id="error ends the child"),
]


def _read_json(path):
    with open(path) as f:
        return json.load(f)


# A back end that turns the collector off has its child go through the interpreter's
# whole wipe of every module instead: the same outcome, on another path.
@pytest.mark.parametrize("collector", ["on", "off"], ids=["collector on", "collector off"])
@pytest.mark.parametrize("road, drive, code, last_lines, checked, stderr", ROADS)
def test_every_road_out_of_a_child_finishes_what_the_back_end_left(
        start_server, road, drive, code, last_lines, checked, stderr, collector):
    delay = harness.timeout(1.0)
    server = start_server(scenario=BACK_END % {"road": road, "delay": delay,
                                               "collector": collector},
                          trace_children=True)
    out = lambda name: os.path.join(server.namespace.dir, "%s-%d" % (name, child))
    proxy = server.connect("unix")
    child = proxy.child_pid()
    drive(server, proxy, child)

    assert server.child_exit(child, 10 + delay).code == code
    texts = server.log_texts(pid=child)
    if last_lines[0] is None:
        assert texts == last_lines[1:], texts
    else:
        assert texts[-len(last_lines):] == last_lines, texts
    if stderr is None:
        assert server.stderr() == ""
    else:
        assert stderr.search(server.stderr()), server.stderr()

    # The data the back end never flushed is on disk.
    with open(out("unflushed")) as f:
        assert f.read() == "written, never flushed\n"
    if checked:
        with open(out("audit")) as f:
            assert f.read() == "check by srv01:alice\n"
    else:
        assert not os.path.exists(out("audit"))
    # The thread ran to its end, before the exit handlers, which run only after the
    # process's threads are done.
    ended = _read_json(out("thread"))["ended"]
    assert _read_json(out("atexit"))["ran"] >= ended
    # Both finalizers ran, the one reading the store object that it kept from
    # session_check after the session was over.
    finalized = _read_json(out("finalizer"))
    assert finalized["store"] == ("srv01:alice" if checked else None)
    assert _read_json(out("weakref")) == {"finalized": True}
    assert server.is_running()


# The server's own back-end object, made before any child: its finalizer, and a
# weakref.finalize registered on it, write a file named after the process that runs it.
SERVER_OBJECT = r'''
import os, weakref


def _mark(name, getpid=os.getpid, join=os.path.join, folder=workdir):
    with open(join(folder, "%s-%d" % (name, getpid())), "w") as f:
        f.write("finalized")


class ServerBackend(Backend):
    def __del__(self, mark=_mark):
        mark("server-object")


def rdsrdp(debug):
    if in_child():
        return Backend(debug)
    made = ServerBackend(debug)
    weakref.finalize(made, _mark, "server-weakref")
    return made
'''


def test_a_child_never_finalizes_the_servers_back_end_object_and_the_server_does(
        start_server):
    server = start_server(scenario=SERVER_OBJECT, trace_children=True)
    children = []
    # A child that ends with status 0, and one that ends with the error's status 1.
    for packet, code in [(EMPTY_PASSWORD, 0), ([("login", "alice")], 1)]:
        proxy = server.connect("unix")
        children.append(proxy.child_pid())
        proxy.send(packet)
        proxy.expect_eof() if code else proxy.close()
        assert server.child_exit(children[-1]).code == code
    folder = server.namespace.dir
    def marks():
        return sorted(name for name in os.listdir(folder)
                      if name.startswith(("server-object-", "server-weakref-")))
    assert marks() == []

    # The server's own exit finalizes it, once.
    server.signal(signal.SIGINT)
    assert server.wait_exit().code == 1
    assert re.search("KeyboardInterrupt", server.stderr())
    assert marks() == ["server-object-%d" % server.pid, "server-weakref-%d" % server.pid]


@pytest.mark.skipif(not harness.SANITIZED, reason="the leak check runs in the sanitizer build")
@pytest.mark.parametrize("road, drive", [("refusal", refuse), ("999", check_says_999),
                                         ("error", build_connection_fails)])
def test_the_leak_check_at_a_childs_exit_finds_nothing(start_server, road, drive):
    # Not traced: LeakSanitizer cannot run its check under strace.
    server = start_server(scenario=BACK_END % {"road": road, "delay": 0.2, "collector": "on"})
    proxy = server.connect("unix")
    child = proxy.child_pid()
    drive(server, proxy, child)
    harness.wait_until(lambda: not server.process_alive(child), 30, "the child to end")
    assert "LeakSanitizer" not in server.stderr(), server.stderr()
