"""SIGUSR1 sent to a session's process: during a session check, and before the connection
data is sent.  (The signal as one way out of the keep-alive loop is in
test_keepalive_and_close.py; the server process's own signals are in test_server.py.)
"""

import os
import signal

import pytest

import harness
from fake_proxy import ASK
from proxy_session import (ALICE, CLOSING, END_OF_KEEP_ALIVE, KILLED, WAITING, Session,
                           lines_from_wait_loop)


def go_file(s):
    return os.path.join(s.server.namespace.dir, "go")


# A session check that holds the session until the test creates the "go" file.
HELD_CHECK = """
import os, time
def session_check(self, shared):
    record('check begins')
    go = os.path.join(os.environ['HOME'], 'go')
    deadline = time.monotonic() + 20
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.01)
    return %r
"""


# Each row: what the held session check then returns and whether the proxy asked for
# a keep-alive, and the lines that follow the two kills.
KILLS_DURING_CHECK = [
    pytest.param(0, False, [WAITING] + CLOSING, id="next wait fails"),
    pytest.param(999, False, [END_OF_KEEP_ALIVE] + CLOSING, id="999 still ends it"),
    pytest.param(0, True, CLOSING, id="keep-alive answer fails"),
]


@pytest.mark.parametrize("result, ask, after", KILLS_DURING_CHECK)
def test_sigusr1_twice_during_a_session_check_logs_twice_and_the_session_then_ends(
        start_server, result, ask, after):
    s = Session(start_server, scenario=HELD_CHECK % (result,))
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("keepalive", ASK)] if ask else [("selector_current_page", "2")])
    harness.wait_until(lambda: s.calls("check begins"), 5, "the session check")
    for count in (1, 2):
        os.kill(s.child, signal.SIGUSR1)
        harness.wait_until(lambda: s.lines().count(KILLED) == count, 5, "kill %d" % count)
    # The connection is closed as soon as the first kill has run.
    s.expect_eof()
    open(go_file(s), "w").close()
    assert s.exit_status().code == 0
    assert lines_from_wait_loop(s) == [WAITING, KILLED, KILLED] + after


# Each row: the first packet and how far the dialogue goes before the signal.
BEFORE_ARMING = [
    pytest.param(None, id="waiting for the first packet"),
    pytest.param([("login", "bob"), ("password", ASK), ("ip_client", "10.0.0.5")],
                 id="waiting for the screen's answer"),
    pytest.param(ALICE, id="waiting in the selector round"),
]


@pytest.mark.parametrize("packet", BEFORE_ARMING)
def test_sigusr1_before_the_connection_data_ends_the_child_silently(start_server, packet):
    s = Session(start_server)
    if packet is not None:
        s.send(packet)
        s.recv()
    before = s.lines()
    os.kill(s.child, signal.SIGUSR1)
    assert s.exit_status().signal == "SIGUSR1"
    assert s.lines() == before
    s.expect_eof()
