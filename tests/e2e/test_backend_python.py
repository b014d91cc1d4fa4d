"""The back end's own Python code sees what a plain Python process would give it: the
store object it keeps stays valid, its threads run while the server and the session
wait, `proxy_conx` is the connection's socket object, the store answers as a dict does,
errors raised by its code come back to it as the same objects, and an exit request ends
the process with the status Python gives its code.
"""

import json
import os
import re
import signal
import subprocess

import pytest

import harness
from fake_proxy import ASK
from proxy_session import ALICE, CLOSING, WAITING, Session


def workdir_file(s, name):
    return os.path.join(s.server.namespace.dir, name)


def read_json(path, seconds=5.0):
    """The JSON a scenario wrote to path, once it is there whole."""
    def written():
        try:
            with open(path) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None
    return harness.wait_until(written, seconds, path)


# --- the store object that the back end keeps ---------------------------------------

KEEPS_THE_STORE = """
import json, os

def use_the_kept_store(shared):
    out = {'login': shared.get('login'), 'asked': shared.is_asked('keepalive'),
           'shared': shared.shared['login'], 'fileno': shared.proxy_conx.fileno()}
    for name, call in (('send', lambda: shared.send_data({'notice': 'late'})),
                       ('receive', shared.receive_data)):
        try:
            call()
            out[name] = 'no error'
        except BaseException as error:
            out[name] = [type(error).__name__, getattr(error, 'errno', None), str(error)]
    with open(os.path.join(workdir, 'after.json'), 'w') as f:
        json.dump(out, f)

def session_check(self, shared):
    if not state.get('kept'):
        state['kept'] = True
        KEEPER(shared)
    return 999
"""

KEEPERS = [
    pytest.param("import atexit\nKEEPER = lambda shared: atexit.register(use_the_kept_store,"
                 " shared)\n", id="an exit handler"),
    pytest.param("""
import time
def KEEPER(shared):
    def worker():
        # The session ends and the child begins its exit while this waits.
        time.sleep(0.5)
        use_the_kept_store(shared)
    start_thread(worker)
""", id="a thread"),
]


@pytest.mark.parametrize("keeper", KEEPERS)
def test_a_store_object_the_back_end_keeps_answers_from_its_store_after_the_session(
        start_server, keeper):
    s = Session(start_server, scenario=KEEPS_THE_STORE + keeper)
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("keepalive", ASK)])
    s.expect_eof()
    assert s.exit_status().code == 0
    after = read_json(workdir_file(s, "after.json"))
    assert after["login"] == after["shared"] == "srv01:alice"
    assert after["asked"] is True
    assert after["fileno"] == -1
    # The closed socket's own error for a send; a receive reports the closed connection.
    assert after["send"] == ["OSError", 9, "[Errno 9] Bad file descriptor"]
    assert after["receive"][0] == "AuthentifierSocketClosed"


# --- threads of the back end run while the server and the session wait ---------------

# A thread of the back end that writes a tick to a file every 20 ms.
TICKER = """
import os, time
def tick(name):
    with open(os.path.join(workdir, name), 'a') as f:
        while True:
            f.write('.')
            f.flush()
            time.sleep(0.02)
"""


def ticks(path):
    try:
        with open(path) as f:
            return len(f.read())
    except FileNotFoundError:
        return 0


def test_a_thread_of_the_server_s_back_end_runs_while_the_server_waits(start_server):
    server = start_server(scenario=TICKER + """
def database_maitenance(self):
    start_thread(tick, 'server-ticks', daemon=True)
""")
    path = os.path.join(server.namespace.dir, "server-ticks")
    harness.wait_until(lambda: ticks(path) >= 25, 5, "the server's thread to tick")
    # And the server still serves.
    proxy = server.connect("unix")
    proxy.send(ALICE)
    assert proxy.recv_packet(harness.timeout(5))


def test_a_thread_of_the_session_s_back_end_runs_during_the_first_receive(start_server):
    s = Session(start_server, scenario=TICKER + """
def rdsrdp(debug):
    if in_child():
        start_thread(tick, 'child-ticks', daemon=True)
    return Backend(debug)
""")
    path = workdir_file(s, "child-ticks")
    # Nothing has been sent: the session waits for the first packet.
    harness.wait_until(lambda: ticks(path) >= 25, 5, "the session's thread to tick")
    s.send(ALICE)
    s.reach_wait_loop()
    s.proxy.close()
    assert s.exit_status().code == 0


def test_a_back_end_thread_sends_through_the_store_while_the_session_waits(start_server):
    s = Session(start_server, scenario="""
import time
def notify(shared):
    time.sleep(0.3)
    shared.send_data({'notice': 'from the watchdog'})
def session_check(self, shared):
    if not state.get('started'):
        state['started'] = True
        start_thread(notify, shared, daemon=True)
    return 0
""")
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("keepalive", ASK)])
    assert s.recv() == [("keepalive", "True")]
    # The session is back in its 60-second wait when the thread sends.
    assert s.recv(3) == [("notice", "from the watchdog")]
    s.send([("keepalive", ASK)])
    assert s.recv() == [("keepalive", "True")]
    s.proxy.close()
    assert s.exit_status().code == 0


def test_signals_end_a_session_and_the_server_at_once_while_back_end_threads_run(
        start_server):
    s = Session(start_server, scenario=TICKER + """
def database_maitenance(self):
    start_thread(tick, 'server-ticks', daemon=True)
def session_check(self, shared):
    if not state.get('started'):
        state['started'] = True
        start_thread(tick, 'child-ticks', daemon=True)
    return 0
""")
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("selector_current_page", "2")])
    harness.wait_until(lambda: ticks(workdir_file(s, "child-ticks")) >= 10, 5, "child ticks")
    os.kill(s.child, signal.SIGUSR1)
    s.expect_eof()
    assert s.exit_status().code == 0
    assert s.lines()[-3:] == ["[INFO]: Closing a connection"] + CLOSING
    s.server.signal(signal.SIGINT)
    status = s.server.wait_exit(5)
    assert status.code == 1
    assert "KeyboardInterrupt" in s.server.stderr()


# --- proxy_conx is the connection's socket -----------------------------------------

SOCKET_SEEN = """
import socket
def session_check(self, shared):
    conn = shared.proxy_conx
    record('socket', isinstance(conn, socket.socket), conn.family.name, conn.type.name,
           conn.getsockname(), conn.fileno() >= 0, conn is shared.proxy_conx)
    return 0
"""


@pytest.mark.parametrize("family, seen", [
    ("unix", ["True", "'AF_UNIX'", "'SOCK_STREAM'", "'/var/run/rizizuze/auth.sock'", "True",
              "True"]),
    ("tcp", ["True", "'AF_INET'", "'SOCK_STREAM'", "('127.0.0.1', 3450)", "True", "True"]),
])
def test_proxy_conx_is_the_connection_s_own_socket_object(start_server, family, seen):
    s = Session(start_server, scenario=SOCKET_SEEN, family=family)
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("keepalive", ASK)])
    assert s.recv() == [("keepalive", "True")]
    assert s.calls("socket") == [seen]
    s.proxy.close()
    assert s.exit_status().code == 0


BAD_DESCRIPTOR = "[Errno 9] Bad file descriptor"
WAIT_FAILED = [
    "[ERROR]: exception: '[Errno 9] poll: Bad file descriptor'",
    "SocketError: [Errno 9] poll: Bad file descriptor",
    "[INFO]: Connection terminated by client",
]


def interpreter_traceback(prefix, suffix=""):
    """A line holding the interpreter's traceback of the closed socket's OSError."""
    return re.compile(r"\A%s(?s:Traceback \(most recent call last\):.*)OSError: %s%s\Z"
                      % (re.escape(prefix), re.escape(BAD_DESCRIPTOR), re.escape(suffix)))


# What the back end does to the connection in its first check, and the lines that
# follow that check (DEBUG on).
CLOSED_BY_THE_BACK_END = [
    pytest.param("shared.proxy_conx.close()", 0,
                 [WAITING] + WAIT_FAILED + CLOSING, id="closed, then the next wait"),
    pytest.param("shared.proxy_conx.close()", 999,
                 ["[INFO]: End Of Keep Alive"] + CLOSING, id="closed, then 999"),
    pytest.param("os.close(shared.proxy_conx.fileno())", 999,
                 ["[INFO]: Connection terminated by client"] + CLOSING,
                 id="descriptor closed under it, then 999: the session's close fails"),
    pytest.param("os.close(shared.proxy_conx.fileno())", 0,
                 [WAITING] + WAIT_FAILED +
                 ["[INFO]: Close connection ...", "[DEBUG]: Close connection: Exception",
                  interpreter_traceback("[DEBUG]: 398 <<<<", ">>>>")],
                 id="descriptor closed under it: the close path's close fails"),
    # The kill runs inside the check, as soon as the back end's code has sent the signal.
    pytest.param("os.close(shared.proxy_conx.fileno()); os.kill(os.getpid(), signal.SIGUSR1)",
                 0, ["[INFO]: Closing a connection",
                     interpreter_traceback("[DEBUG]:<<<<", ">>>>"),
                     WAITING] + WAIT_FAILED + CLOSING,
                 id="descriptor closed under it, then the kill: the kill's close fails"),
]


@pytest.mark.parametrize("action, result, after", CLOSED_BY_THE_BACK_END)
def test_a_connection_the_back_end_closes_is_closed_for_the_session(
        start_server, action, result, after):
    s = Session(start_server, debug=True, scenario="""
import os, signal
def session_check(self, shared):
    if not state.get('done'):
        state['done'] = True
        %s
    return %d
""" % (action, result))
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("selector_current_page", "2")])
    s.expect_eof()
    assert s.exit_status().code == 0
    texts = s.lines()
    got = texts[texts.index(WAITING) + 1:]
    assert len(got) == len(after), "\n".join(got)
    for text, want in zip(got, after):
        if isinstance(want, re.Pattern):
            assert want.search(text), (want.pattern, text)
        else:
            assert text == want


# --- the store and errors as the interpreter's own ---------------------------------

def test_store_lookups_answer_as_a_dict_does_for_any_key(start_server):
    s = Session(start_server, scenario="""
def session_check(self, shared):
    out = []
    for key in (1, b'login', 'login', None, (1, 2)):
        out.append(repr(shared.get(key)))
        out.append(repr(shared.get(key, 'default')))
        out.append(repr(shared.is_asked(key)))
    out.append(repr(shared.is_asked(b'keepalive')) + ' ' + repr(shared.is_asked('keepalive')))
    try:
        shared.get([1])
    except BaseException as error:
        out.append('%s: %s' % (type(error).__name__, error))
    record('lookups', *out)
    return 0
""")
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("keepalive", ASK)])
    assert s.recv() == [("keepalive", "True")]
    got = s.calls("lookups")[0]
    expected = []
    for found in (None, None, "srv01:alice", None, None):
        expected += [repr(repr(found)), repr(repr(found if found is not None else "default")),
                     repr("False")]
    expected.append(repr("False True"))
    expected.append(repr("TypeError: unhashable type: 'list'"))
    assert got == expected
    s.proxy.close()
    assert s.exit_status().code == 0


# Errors that the back end's own code raises inside a store call (here the text form of
# a value to send) come back to it as the very same object.
RAISED_INSIDE_A_STORE_CALL = ["ConnectionResetError(104, 'peer went away')",
                              "ValueError('not a text')", "KeyboardInterrupt()",
                              "SystemExit(5)"]


@pytest.mark.parametrize("error", RAISED_INSIDE_A_STORE_CALL)
def test_an_error_raised_by_the_back_end_inside_a_store_call_reaches_it_unchanged(
        start_server, error):
    s = Session(start_server, scenario="""
ERROR = %s
class Unprintable:
    def __str__(self):
        raise ERROR
def session_check(self, shared):
    try:
        shared.send_data({'x': Unprintable()})
    except BaseException as caught:
        record('caught', caught is ERROR, type(caught).__name__, str(caught))
    return 0
""" % error)
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("selector_current_page", "2")])
    made = eval(error)  # the same kind of object, for its name and text
    harness.wait_until(lambda: s.calls("caught"), 5, "the back end's report")
    assert s.calls("caught") == [["True", repr(type(made).__name__), repr(str(made))]]
    s.proxy.close()
    assert s.exit_status().code == 0


def plain_python_status(code):
    return subprocess.run(["/usr/bin/python3", "-c", "raise SystemExit(%s)" % code],
                          capture_output=True).returncode


@pytest.mark.parametrize("code", ["2**32 + 3", "256", "-1", "2**64", "True", "None",
                                  "'bye'", "'b\\udcffye'"])
def test_an_exit_request_ends_the_child_with_the_status_python_gives_its_code(
        start_server, code):
    s = Session(start_server, scenario="""
def BuildConnection(self, *args):
    raise SystemExit(%s)
""" % code)
    s.send(ALICE)
    s.select()
    assert s.exit_status().code == plain_python_status(code)
    if code.startswith("'"):
        # A text code is written to standard error, as Python writes it.
        assert s.server.stderr().rstrip("\n").endswith(eval(code).encode(
            "utf-8", "backslashreplace").decode())
