"""The keep-alive loop after the connection data: keep-alive answers, the session check
after each batch and its results, the 60-second silence limit, and each way out of the
loop through the close path.
"""

import os
import re
import signal
import time

import pytest

import harness
from fake_proxy import ASK, encode_packet
from proxy_session import (ALICE, CLOSING, END_OF_KEEP_ALIVE, KILLED, MAGICASK, WAITING,
                           Session, lines_from_wait_loop)


CHECK_FAILED = "[ERROR]: * * * * * VorlixAuth.session_check Fatal error * * * * *"


# A session check that records each call and answers from a list of results
# (the last one repeats); an exception instance is raised instead.
CHECK_RESULTS = """
RESULTS = %r
def session_check(self, shared):
    n = state.get('checks', 0)
    state['checks'] = n + 1
    result = RESULTS[min(n, len(RESULTS) - 1)]
    if isinstance(result, BaseException):
        raise result
    return result
"""


def rounds_logged(s):
    return sum(1 for t in s.lines() if t.endswith("] Waiting on proxy"))


def wait_for_round(s, count):
    """Waits until the session has begun its count-th wait for the proxy."""
    harness.wait_until(lambda: rounds_logged(s) >= count, 5, "round %d of the wait loop" % count)


# A session check that records what the proxy left under keepalive.
RECORDING_CHECK = """
def session_check(self, shared):
    record('check', shared.get('keepalive'))
    return 0
"""


def match_lines(texts, expected):
    """texts must match expected line by line: a text is compared, a pattern searched."""
    assert len(texts) == len(expected), texts
    for text, want in zip(texts, expected):
        if isinstance(want, re.Pattern):
            assert want.search(text), (want.pattern, text)
        else:
            assert text == want


# --- the silence limit ------------------------------------------------------------

# The one test that waits out the real 60-second silence limit.  It stands first in
# this file so that it starts first and its minute runs beside the other tests.
def test_a_proxy_silent_for_60_seconds_after_the_wait_began_is_dropped(start_server):
    s = Session(start_server, scenario="""
import time
def session_check(self, shared):
    # The limit counts from the start of each wait, not from the last packet.
    time.sleep(3)
    return 0
""")
    s.send(ALICE)
    s.reach_wait_loop()
    sent = time.monotonic()
    s.send([("selector_current_page", "2")])
    wait_for_round(s, 2)
    s.server.wait_log("[ERROR]: ID 339 Missing Keepalive [break connection]", seconds=75,
                      pid=s.child)
    elapsed = time.monotonic() - sent
    assert 63 <= elapsed < 63 + harness.timeout(5)
    s.expect_eof()
    assert s.exit_status().code == 0
    assert lines_from_wait_loop(s) == [WAITING, WAITING,
                                       "[ERROR]: ID 339 Missing Keepalive [break connection]",
                                       END_OF_KEEP_ALIVE] + CLOSING


# --- the wait loop ----------------------------------------------------------------

def test_an_asked_keepalive_gets_one_answer_per_round(start_server):
    s = Session(start_server, scenario=RECORDING_CHECK)
    s.send(ALICE)
    s.reach_wait_loop()
    # Two asks in one batch: one answer.
    s.proxy.send_raw(encode_packet([("keepalive", ASK)]) * 2)
    assert s.recv() == [("keepalive", "True")]
    wait_for_round(s, 2)
    # A batch that does not ask again gets nothing.
    s.send([("selector_current_page", "2")])
    wait_for_round(s, 3)
    assert s.nothing_sent(0)
    s.send([("keepalive", ASK)])
    assert s.recv() == [("keepalive", "True")]
    wait_for_round(s, 4)
    assert s.calls("check") == [[repr(MAGICASK)], ["'True'"], [repr(MAGICASK)]]
    s.proxy.close()
    assert s.exit_status().code == 0
    assert lines_from_wait_loop(s) == [WAITING] * 4 + CLOSING


def test_the_session_check_gets_the_connection_object_itself(start_server):
    s = Session(start_server, scenario="""
def session_check(self, shared):
    record('sees', type(shared).__name__, shared.shared.get('login'),
           shared.is_asked('keepalive'), shared.get('target_port'))
    return 999
""")
    s.send(ALICE)
    s.reach_wait_loop()
    s.send([("keepalive", ASK)])
    s.expect_eof()
    assert s.exit_status().code == 0
    assert s.calls("sees") == [["'AuthentifierSharedData'", "'srv01:alice'", "True", "'3389'"]]


# Each row: the results of the successive checks (the last repeats) and what they do
# to a session whose proxy asks for a keep-alive in every batch.
CHECKS = [
    pytest.param([999], "ends", id="999 ends the session"),
    pytest.param([999.0], "ends", id="999.0 equals 999"),
    pytest.param(["999"], "goes on", id="the text 999 does not"),
    pytest.param([998, None], "goes on", id="other results go on"),
    pytest.param([ValueError("check store down")], "fails", id="a raising check is ignored"),
    pytest.param([KeyboardInterrupt()], "fails", id="an interrupted check is ignored"),
    pytest.param([SystemExit(4)], "fails", id="an exit request from the check is ignored"),
    pytest.param([RuntimeError("once"), 999], "fails, then ends",
                 id="a failed check, then 999"),
]


@pytest.mark.parametrize("results, outcome", CHECKS)
def test_each_session_check_result_ends_the_session_only_when_it_equals_999(
        start_server, results, outcome):
    s = Session(start_server, scenario=CHECK_RESULTS % (results,))
    s.send(ALICE)
    s.reach_wait_loop()
    # The round that ends the session sends no keep-alive answer, even when asked.
    s.send([("keepalive", ASK)])
    if outcome == "ends":
        s.expect_eof()
    else:
        assert s.recv() == [("keepalive", "True")]
        wait_for_round(s, 2)
        s.send([("keepalive", ASK)])
        if outcome == "fails, then ends":
            s.expect_eof()
        else:
            assert s.recv() == [("keepalive", "True")]
            wait_for_round(s, 3)
            s.proxy.close()
    assert s.exit_status().code == 0

    # A failed check: its report, then its traceback alone on a line of its own.
    failed = [CHECK_FAILED, re.compile(r"\ATraceback \(most recent call last\):\n.*%s"
                                       % type(results[0]).__name__, re.S)]
    expected = {
        "ends": [WAITING, END_OF_KEEP_ALIVE],
        "goes on": [WAITING] * 3,
        "fails": [WAITING] + failed + [WAITING] + failed + [WAITING],
        "fails, then ends": [WAITING] + failed + [WAITING, END_OF_KEEP_ALIVE],
    }[outcome]
    match_lines(lines_from_wait_loop(s), expected + CLOSING)


def test_a_packet_sent_in_two_parts_is_waited_for_without_a_time_limit(start_server):
    s = Session(start_server, scenario=RECORDING_CHECK)
    s.send(ALICE)
    s.reach_wait_loop()
    packet = encode_packet([("keepalive", ASK)])
    s.proxy.send_raw(packet[:3])
    # The session has taken the first part and now waits for the rest.
    assert s.nothing_sent(0.5)
    assert s.calls("check") == []
    s.proxy.send_raw(packet[3:])
    assert s.recv() == [("keepalive", "True")]
    assert s.calls("check") == [[repr(MAGICASK)]]
    s.proxy.close()
    assert s.exit_status().code == 0


# Each row: how the loop ends, then the lines after the first "Waiting on proxy" line
# with debug off and with debug on.
WAYS_OUT = [
    pytest.param("999", [END_OF_KEEP_ALIVE] + CLOSING, [END_OF_KEEP_ALIVE] + CLOSING,
                 id="session check 999"),
    pytest.param("proxy closes", CLOSING,
                 ["[INFO]: 383 Connection terminated by client",
                  "[DEBUG]: <<<<AuthentifierSocketClosed>>>>"] + CLOSING,
                 id="proxy closes"),
    pytest.param("undecodable batch", CLOSING,
                 ["[INFO]: Connection terminated by client"] + CLOSING,
                 id="batch not UTF-8"),
    pytest.param("SIGUSR1", [KILLED] + CLOSING,
                 [KILLED, re.compile(r"\A\[ERROR\]: exception: '.*Bad file descriptor'\Z"),
                  re.compile(r"Bad file descriptor"),
                  "[INFO]: Connection terminated by client"] + CLOSING,
                 id="SIGUSR1 while waiting"),
]


@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
@pytest.mark.parametrize("ending, off, on", WAYS_OUT)
def test_each_way_out_of_the_wait_loop_goes_through_the_close_path(
        start_server, ending, off, on, debug):
    s = Session(start_server, scenario=CHECK_RESULTS % ([999],), debug=debug)
    s.send(ALICE)
    s.reach_wait_loop()
    if ending == "999":
        s.send([("keepalive", ASK)])
    elif ending == "proxy closes":
        s.proxy.close()
    elif ending == "undecodable batch":
        s.proxy.send_raw(b"\x00\x01!\x05login\x00\x00\x00\x01\xff")
    else:
        os.kill(s.child, signal.SIGUSR1)
    if ending != "proxy closes":
        s.expect_eof()
    assert s.exit_status().code == 0
    match_lines(lines_from_wait_loop(s), [WAITING] + (on if debug else off))
