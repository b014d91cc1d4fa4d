"""A proxy session from the login screen on: the screen and the credentials typed there,
the rules, the selector rounds until the back end accepts a target, the connection data,
the keep-alive loop with its session checks and its ways out, and the kill signal.
"""

import os
import re
import signal
import time

import pytest

import harness
from fake_proxy import ASK, encode_packet
from test_session_first_half import (ALICE, ALICE_AT_SRV01, CLOSE, CREDENTIALS,
                                     DEFAULT_SELECTOR_DATA, MAGICASK, SHOWN, Session,
                                     interactive_line, message, selector_request)

WAITING = "[INFO]: alice [] Waiting on proxy"
END_OF_KEEP_ALIVE = "[INFO]: End Of Keep Alive"
CLOSING = ["[INFO]: Close connection ...", "[INFO]: Close connection done."]
KILLED = "[INFO]: Closing a connection"
CHECK_FAILED = "[ERROR]: * * * * * VorlixAuth.session_check Fatal error * * * * *"

# The stand-in's default connection data, as it goes on the wire (sorted by key).
DEFAULT_CONNECTION_DATA = [
    ("proto_dest", "RDP"),
    ("target_device", "srv01"),
    ("target_host", "10.0.0.10"),
    ("target_login", "alice"),
    ("target_password", "standin-target-secret"),
    ("target_port", "3389"),
]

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


def lines_from_wait_loop(s):
    """The child's lines from the first "Waiting on proxy" line on."""
    texts = s.lines()
    first = next(i for i, t in enumerate(texts) if t.endswith("] Waiting on proxy"))
    return texts[first:]


def rounds_logged(s):
    return sum(1 for t in s.lines() if t.endswith("] Waiting on proxy"))


def wait_for_round(s, count):
    """Waits until the session has begun its count-th wait for the proxy."""
    harness.wait_until(lambda: rounds_logged(s) >= count, 5, "round %d of the wait loop" % count)


def go_file(s):
    return os.path.join(s.server.namespace.dir, "go")


# A session check that records what the proxy left under keepalive.
RECORDING_CHECK = """
def session_check(self, shared):
    record('check', shared.get('keepalive'))
    return 0
"""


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


# --- the login screen -------------------------------------------------------------

# Each row: the first packet, the screen request the proxy gets, and the UserExists
# calls made before it.
SCREEN_REQUESTS = [
    pytest.param([("login", "bob"), ("password", ASK), ("ip_client", "10.0.0.5")],
                 [("target_password", ASK), ("module", "interactive_target"),
                  ("target_device", "10.0.0.5"), ("target_host", "10.0.0.5"),
                  ("target_login", "bob")],
                 [["'bob'", "'10.0.0.5'"]], id="password asked"),
    pytest.param([("login", "b"), ("password", ""), ("ip_client", "10.0.0.5")],
                 [("target_login", ASK), ("module", "interactive_target"),
                  ("target_device", "10.0.0.5"), ("target_host", "10.0.0.5"),
                  ("target_password", "")],
                 [], id="one-character login is asked"),
    pytest.param([("login", ""), ("password", ASK), ("ip_client", "10.0.0.5")],
                 [("target_login", ASK), ("target_password", ASK),
                  ("module", "interactive_target"), ("target_device", "10.0.0.5"),
                  ("target_host", "10.0.0.5")],
                 [], id="empty login is asked"),
    pytest.param([("login", "bo"), ("password", ""), ("ip_client", "10.0.0.5")],
                 [("module", "interactive_target"), ("target_device", "10.0.0.5"),
                  ("target_host", "10.0.0.5"), ("target_login", "bo"),
                  ("target_password", "")],
                 [["'bo'", "'10.0.0.5'"]], id="two-character login is checked"),
    pytest.param([("login", "bob"), ("password", ASK)],
                 [("target_device", ASK), ("target_host", ASK), ("target_password", ASK),
                  ("module", "interactive_target"), ("target_login", "bob")],
                 [["'bob'", repr(MAGICASK)]], id="no client address"),
]


@pytest.mark.parametrize("packet, screen, user_exists", SCREEN_REQUESTS)
def test_an_empty_password_gets_the_screen_with_the_known_values_and_the_missing_ones_asked(
        start_server, packet, screen, user_exists):
    s = Session(start_server)
    s.send(packet)
    assert s.recv() == screen
    s.proxy.close()
    assert s.exit_status().code == 0
    assert s.calls("UserExists") == user_exists


TYPED = "Typed-0n-Screen"

# Each row: the first packet's login, the proxy's answer to the screen, and what the
# rules are then asked for (None: refused with 373).
SCREEN_ANSWERS = [
    pytest.param("bob", SHOWN + [("password", TYPED)], "bob", id="password typed"),
    pytest.param("bob", [("password", TYPED)], "bob",
                 id="password typed, answer without display_message"),
    pytest.param("b", SHOWN + [("login", "bobby"), ("password", TYPED)], "bobby",
                 id="short login and password typed"),
    pytest.param("b", SHOWN + [("password", TYPED)], "b",
                 id="short login kept when none typed"),
    pytest.param("bob", SHOWN + [("login", "carol"), ("password", TYPED)], "carol",
                 id="login changed on the screen"),
    pytest.param("bob", SHOWN, None, id="nothing typed"),
    pytest.param("bob", SHOWN + [("password", "")], None, id="empty password typed"),
    pytest.param("bob", SHOWN + [("password", ASK)], None, id="password still asked"),
    pytest.param("b", SHOWN + [("login", "bobby")], None, id="only a login typed"),
]


@pytest.mark.parametrize("login, answer, checked", SCREEN_ANSWERS)
def test_after_the_screen_the_credentials_typed_there_are_the_ones_checked(
        start_server, login, answer, checked):
    s = Session(start_server)
    s.send([("login", login), ("password", ASK), ("ip_client", "10.0.0.5")])
    assert dict(s.recv())["module"] == "interactive_target"
    s.send(answer)
    if checked is None:
        assert s.recv() == message("Error ID 373, no password typed")
        s.send(SHOWN)
        assert s.recv() == CLOSE
        s.expect_eof()
        assert s.calls("check_rules") == []
    else:
        # The selector request carries the target_login of the screen request.
        assert s.recv() == selector_request(login if len(login) > 1 else ASK)
        s.proxy.close()
        assert s.calls("check_rules") == [[repr(checked), repr(TYPED), "'10.0.0.5'"]]
    assert s.exit_status().code == 0
    assert all(TYPED not in t for t in s.lines())


def test_the_screen_debug_lines_name_the_asked_login_and_an_empty_device(start_server):
    s = Session(start_server, debug=True)
    s.send([("login", "b"), ("password", ASK), ("ip_client", "10.0.0.5")])
    s.recv()
    s.send(SHOWN + [("password", TYPED)])
    assert s.recv() == selector_request()
    s.proxy.close()
    assert s.exit_status().code == 0
    assert s.lines()[1:4] == [
        interactive_line([("target_password", MAGICASK), ("target_login", MAGICASK),
                          ("target_device", "10.0.0.5"), ("target_host", "10.0.0.5")]),
        "[DEBUG]: %s New password given after interactive_target" % MAGICASK,
        "[DEBUG]: %s Device after interactive_target []" % MAGICASK,
    ]
    assert all(TYPED not in t for t in s.server.log_texts(pid=s.child))


def test_a_password_goes_straight_to_the_rules_even_with_the_screen_off(start_server):
    s = Session(start_server, settings={"AllowAuthenticateScreen": 0})
    s.send(ALICE)
    assert s.recv() == selector_request()
    s.proxy.close()
    assert s.exit_status().code == 0
    assert [op for op, _ in s.calls()][3:] == ["set:password", "check_rules", "BuildSelector"]


# --- selector rounds and acceptance -----------------------------------------------

@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
def test_selector_rounds_repeat_with_the_same_data_until_the_back_end_accepts(
        start_server, debug):
    s = Session(start_server, debug=debug, scenario="""
def UnderstandSelector(self, device, selector, magicask):
    state['n'] = state.get('n', 0) + 1
    if state['n'] < 3:
        return False
    return defaults.UnderstandSelector(self, device, selector, magicask)
""")
    s.send(ALICE)
    requests, datas = [], []
    for _ in range(3):
        request, data = s.select("srv01:alice")
        requests.append(request)
        datas.append(data)
    first, second = s.recv(), s.recv()
    assert first == second == DEFAULT_CONNECTION_DATA
    # The first request asks for the login; the later ones carry the account that the
    # previous round took from the chosen login.
    assert requests == [selector_request(), selector_request("alice"), selector_request("alice")]
    assert datas == [DEFAULT_SELECTOR_DATA] * 3
    assert s.calls("UnderstandSelector") == [["'alice'", "'1'", repr(MAGICASK)]] * 3
    assert len(s.calls("BuildSelector")) == 1

    s.proxy.close()
    assert s.exit_status().code == 0
    texts = [t for t in s.lines() if not t.startswith("[DEBUG]: ACLPassthrough::receive_data")]
    selected = "[DEBUG]: selected_device: [alice] selector: [1] module [selector]"
    resend = "[DEBUG]: Resend again the list of computers"
    expected = [CREDENTIALS % ("10.0.0.5", "alice", 6, str(debug))]
    if debug:
        expected += [selected, resend, selected, resend, selected,
                     "[DEBUG]: USER SELECT alice Selected <alice> rule.7 target.11"]
    expected += [WAITING]
    if debug:
        expected += ["[INFO]: 383 Connection terminated by client",
                     "[DEBUG]: <<<<AuthentifierSocketClosed>>>>"]
    assert texts == expected + CLOSING
    receives = [t for t in s.lines() if t.startswith("[DEBUG]: ACLPassthrough::receive_data")]
    assert receives == (["[DEBUG]: ACLPassthrough::receive_data [True] ()"] * 6 if debug else [])


def test_an_asked_target_login_reaches_the_back_end_as_the_sentinel(start_server):
    s = Session(start_server, scenario="""
def BuildSelector(self, rules):
    return {'selector_lines_per_page': '20'}
""")
    s.send(ALICE)
    s.recv()
    s.send()
    assert s.recv() == [("selector_lines_per_page", "20")]
    # With proto_dest given the round writes no target: target_login stays asked.
    s.send([("proto_dest", "RDP")])
    s.recv()
    s.proxy.close()
    assert s.exit_status().code == 0
    assert s.calls("UnderstandSelector") == [[repr(MAGICASK), "'1'", repr(MAGICASK)]]


# Each row: the first packet, the attributes the accepted choice leaves, and what then
# reaches BuildConnection (None: the child ends with status 1).
ACCEPTANCES = [
    pytest.param(ALICE, {"unserstand_computername": ""},
                 ["7", "11", "1", "''", "0"], id="no computer name"),
    pytest.param(ALICE, {"unserstand_computername": "winhost", "unserstand_isAD": True},
                 ["7", "11", "1", "'winhost'", "True"], id="computer name and isAD"),
    pytest.param(ALICE_AT_SRV01, {"unserstand_computername": ""},
                 ["7", "11", "1", "'srv01'", "0"], id="computer of the login kept"),
    pytest.param(ALICE_AT_SRV01, {"unserstand_computername": "winhost"},
                 ["7", "11", "1", "'winhost'", "0"], id="computer of the login replaced"),
    pytest.param(ALICE, {"unserstand_computername": None}, None, id="computer name None"),
]


@pytest.mark.parametrize("packet, attributes, build_args", ACCEPTANCES)
def test_the_accepted_choice_is_read_and_handed_to_build_connection(
        start_server, packet, attributes, build_args):
    defaults = {"unserstand_ruleid": 7, "unserstand_targetid": 11, "unserstand_isAD": 0}
    s = Session(start_server, scenario="ATTRIBUTES = %r\n" % (dict(defaults, **attributes),))
    s.send(packet)
    s.select()
    reads = ["get:unserstand_ruleid", "get:unserstand_targetid", "get:unserstand_isAD",
             "get:unserstand_computername"]
    if build_args is None:
        s.expect_eof()
        assert s.exit_status().code == 1
        assert s.calls("BuildConnection") == []
    else:
        s.recv()
        s.recv()
        s.proxy.close()
        assert s.exit_status().code == 0
        if attributes["unserstand_computername"]:
            reads.append("get:unserstand_computername")
        reads += ["get:userid", "BuildConnection"]
        assert s.calls("BuildConnection") == [build_args]
        host = "10.0.0.10" if packet is ALICE_AT_SRV01 else ""
        assert "[INFO]: alice [%s] Waiting on proxy" % host in s.lines()
    ops = [op for op, _ in s.calls()]
    after = ops[ops.index("UnderstandSelector") + 1:]
    assert after[:len(reads)] == reads


# --- connection data --------------------------------------------------------------

@pytest.mark.parametrize("built, packet", [
    pytest.param(None, DEFAULT_CONNECTION_DATA, id="connection data"),
    pytest.param({}, [], id="empty connection data"),
])
def test_the_connection_data_is_sent_twice_the_same(start_server, built, packet):
    scenario = "" if built is None else "def BuildConnection(self, *args):\n    return %r\n" % built
    s = Session(start_server, scenario=scenario, debug=True)
    s.send(ALICE)
    first, second = s.reach_wait_loop()
    assert first == second == packet
    s.proxy.close()
    assert s.exit_status().code == 0
    # The target's password travels to the proxy, never to the log.
    assert all("standin-target-secret" not in t for t in s.server.log_texts(pid=s.child))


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


def match_lines(texts, expected):
    """texts must match expected line by line: a text is compared, a pattern searched."""
    assert len(texts) == len(expected), texts
    for text, want in zip(texts, expected):
        if isinstance(want, re.Pattern):
            assert want.search(text), (want.pattern, text)
        else:
            assert text == want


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


# The one test that waits out the real 60-second silence limit.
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
