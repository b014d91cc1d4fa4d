"""The log never shows a byte of a password and never ends a session.

A password or target password that is not UTF-8, wherever it arrives, is masked in
every line, the error that it raises included, while the child ends as it always did.
A value from the back end with no UTF-8 form (a host holding an escaped byte) is logged
with that byte and the session goes on.

Every test runs one connection to a fresh, traced server and plays the proxy's side.
Log lines are checked as the bytes that reached /dev/log.
"""

import re

import pytest

import harness
from fake_proxy import ASK, encode_packet

MASK = b"********"
FIRST = [("login", "alice"), ("password", "secret"), ("ip_client", "10.0.0.5")]
WARN_TERMINATED = b"[WARN]: RDS Proxy Authenticator socket exception [Terminated]"
CHECK_FAILED = b"[ERROR]: * * * * * VorlixAuth.session_check Fatal error * * * * *"
CLOSING = [b"[INFO]: Close connection ...", b"[INFO]: Close connection done."]

# Two values that are not UTF-8: 0xe9 followed by an ASCII letter.
BAD_VALUES = [pytest.param(b"pa\xe9ss", id="pa-e9-ss"),
              pytest.param(b"Qz7\xe9Jv9", id="Qz7-e9-Jv9")]


def decode_message(value):
    """The interpreter's message for value's decoding error, the mask for the byte."""
    at = value.index(b"\xe9")
    return (b"'utf-8' codec can't decode byte " + MASK + b" in position %d: "
            b"invalid continuation byte" % at)


def shown_forms(value):
    """What a line could show of value: the bad byte raw, as \\xNN or 0xNN, and every
    run of three or more of the value's bytes, raw and escaped."""
    forms = [b"\xe9", b"\\xe9", b"0xe9", b"\\u00e9", "\xe9".encode("utf-8")]
    for begin in range(len(value)):
        for end in range(begin + 3, len(value) + 1):
            run = value[begin:end]
            forms.append(run)
            forms.append(repr(run)[2:-1].encode("ascii"))
    return forms


class Session:
    """One proxy connection to a fresh traced server."""

    def __init__(self, start_server, scenario="", debug=False):
        self.server = start_server(scenario=scenario, debug=debug, trace_children=True)
        self.proxy = self.server.connect("unix")
        self.child = self.proxy.child_pid()

    def send(self, fields=()):
        self.proxy.send(list(fields))

    def recv(self):
        return self.proxy.recv_packet(harness.timeout(5))

    def exit_status(self):
        return self.server.child_exit(self.child, 10)

    def lines(self):
        """The child's log lines as the bytes of their texts."""
        return [l.text_data for l in self.server.log_lines(pid=self.child)]

    def select(self):
        """Answers the selector request and the selector data with the stand-in's
        device and account."""
        self.recv()
        self.send()
        self.recv()
        self.send([("login", "srv01:alice")])

    def reach_wait_loop(self):
        """Plays the selector round; returns the two connection-data packets once the
        session waits for the proxy."""
        self.select()
        first, second = self.recv(), self.recv()
        self.server.wait_log(re.compile(r"\] Waiting on proxy\Z"), pid=self.child)
        return first, second


def waits_logged(s):
    return sum(1 for l in s.lines() if l.endswith(b"] Waiting on proxy"))


def assert_run(lines, run, at_end):
    """lines hold run (texts, or compiled patterns searched) as consecutive lines; at the
    end of lines when at_end."""
    def matches(line, want):
        return want.search(line) if isinstance(want, re.Pattern) else line == want
    starts = [len(lines) - len(run)] if at_end else range(len(lines) - len(run) + 1)
    for start in starts:
        if start >= 0 and all(matches(l, w) for l, w in zip(lines[start:], run)):
            return
    raise AssertionError("%r not in %r" % (run, lines))


def assert_nothing_shown(lines, value):
    for line in lines:
        for form in shown_forms(value):
            assert form not in line, (form, line)


@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
@pytest.mark.parametrize("value", BAD_VALUES)
def test_a_first_packet_whose_password_is_not_utf8_is_masked_and_ends_the_child_with_1(
        start_server, value, debug):
    s = Session(start_server, debug=debug)
    s.send([("login", "alice"), ("password", value), ("ip_client", "10.0.0.5")])
    s.proxy.expect_eof(harness.timeout(5))
    assert s.exit_status().code == 1
    lines = s.lines()
    assert_nothing_shown(lines, value)
    # The channel's own lines come first; the handler's lines end the child.
    if debug:
        assert lines[-2:] == [WARN_TERMINATED,
                              b"[ERROR]: UnicodeDecodeError: " + decode_message(value) + b" "]
        # The chunk line masks the value it holds.
        chunks = [l for l in lines
                  if l.startswith(b"[DEBUG]: AuthentifierSharedData::receive_data [b'")]
        assert len(chunks) == 1
        assert b"password\\x00\\x00\\x00\\x%02x" % len(value) + MASK in chunks[0]
    else:
        assert lines == [WARN_TERMINATED]


# A session check that takes the next batch itself and lets its error out.
READING_CHECK = """
def session_check(self, shared):
    if not state.get('read'):
        state['read'] = True
        shared.receive_data()
    return 0
"""

# A target password from the back end that has no UTF-8 form.
UNENCODABLE_TARGET_PASSWORD = """
def BuildConnection(self, ruleid, targetid, userid, computer, isAD):
    kv = defaults.BuildConnection(self, ruleid, targetid, userid, computer, isAD)
    kv['target_password'] = 'Qz7\\udce9Jv9'
    return kv
"""


@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
@pytest.mark.parametrize("value", BAD_VALUES)
@pytest.mark.parametrize("where", ["selector answer", "wait loop", "session check"])
def test_a_later_target_password_that_is_not_utf8_is_masked_and_the_child_ends_as_before(
        start_server, where, value, debug):
    bad = [("target_password", value), ("keepalive", ASK)]
    s = Session(start_server, scenario=READING_CHECK if where == "session check" else "",
                debug=debug)
    s.send(FIRST)
    if where == "selector answer":
        s.recv()
        s.send(bad)
        s.proxy.expect_eof(harness.timeout(5))
        assert s.exit_status().code == 1
        expected = [WARN_TERMINATED]
        if debug:
            expected.append(b"[ERROR]: UnicodeDecodeError: " + decode_message(value) + b" ")
    elif where == "wait loop":
        s.reach_wait_loop()
        s.send(bad)
        s.proxy.expect_eof(harness.timeout(5))
        assert s.exit_status().code == 0
        expected = ([b"[INFO]: Connection terminated by client"] if debug else []) + CLOSING
    else:
        s.reach_wait_loop()
        # The check is called for this batch and waits there for the next one.
        s.send([("keepalive", ASK)])
        harness.wait_until(lambda: s.server.records("session_check", pid=s.child), 5,
                           "the session check")
        s.send(bad)
        # The failed check is reported and ignored: the asked keep-alive is answered.
        assert s.recv() == [("keepalive", "True")]
        harness.wait_until(lambda: waits_logged(s) >= 2, 5, "the second round")
        s.proxy.close()
        assert s.exit_status().code == 0
        # The back end got the error with the masked message, and its traceback
        # carries it.
        traceback = re.compile(rb"\ATraceback \(most recent call last\):\n.*\nValueError: "
                               + re.escape(decode_message(value)) + rb"\Z", re.S)
        expected = [CHECK_FAILED, traceback, b"[INFO]: alice [] Waiting on proxy"]
    lines = s.lines()
    assert_nothing_shown(lines, value)
    if debug or where == "session check":
        # The chunk line, the error's report or both show the mask in its place.
        assert any(MASK in line for line in lines), lines
    # The session's own lines, without the channel's debug lines.
    session = [l for l in lines if not l.startswith((b"[DEBUG]: AuthentifierSharedData",
                                                     b"[DEBUG]: received_buffer",
                                                     b"[DEBUG]: receive_data"))]
    assert_run(session, expected, at_end=where != "session check")


@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
def test_a_target_password_without_utf8_form_is_masked_in_the_error_of_its_send(
        start_server, debug):
    s = Session(start_server, scenario=UNENCODABLE_TARGET_PASSWORD, debug=debug)
    s.send(FIRST)
    s.select()
    s.proxy.expect_eof(harness.timeout(5))
    assert s.exit_status().code == 1
    lines = s.lines()
    assert_nothing_shown(lines, b"Qz7\xe9Jv9")
    for line in lines:
        assert b"udce9" not in line, line
    expected = [WARN_TERMINATED]
    if debug:
        expected.append(b"[ERROR]: UnicodeEncodeError: 'utf-8' codec can't encode character"
                        b" '********' in position 3: surrogates not allowed ")
    assert lines[-len(expected):] == expected


# A back end that resolves the computer to a host holding a byte that did not decode.
RESOLVED = """
def ResolveComputer(self, computer_id):
    return (%r, 'srv01', 3389)
"""


@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
@pytest.mark.parametrize("host, shown", [
    pytest.param("h\udcff", b"h\xff", id="escaped byte as the byte"),
    pytest.param("h\ud800", b"h\\ud800", id="lone surrogate with a backslash escape"),
])
def test_a_resolved_host_without_utf8_form_is_logged_and_the_session_goes_on(
        start_server, host, shown, debug):
    s = Session(start_server, scenario=RESOLVED % host, debug=debug)
    s.send([("login", "alice/srv01"), ("password", "secret"), ("ip_client", "10.0.0.5")])
    s.server.wait_log(re.compile(r"\A\[INFO\]: Connection transfered from "), pid=s.child)
    first, second = s.reach_wait_loop()
    assert first == second
    assert ("target_host", "10.0.0.10") in first
    s.proxy.close()
    assert s.exit_status().code == 0
    lines = s.lines()
    assert (b"[INFO]: Connection transfered from alice@10.0.0.5 to srv01 (" + shown
            + b"|srv01:3389)") in lines
    assert b"[INFO]: alice [" + shown + b"] Waiting on proxy" in lines
    assert WARN_TERMINATED not in lines
    assert lines[-2:] == CLOSING


# A session check that takes batches itself and, after a decoding error, takes the
# next one: it begins where the failed one stopped reading, inside a packet.
RETRYING_CHECK = """
def session_check(self, shared):
    if state.get('done'):
        return 0
    state['done'] = True
    try:
        shared.receive_data()
    except ValueError:
        record('failed')
    shared.receive_data()
    record('stored', shared.get('Qz7'))
    return 0
"""


@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
def test_a_receive_that_begins_inside_a_packet_shows_none_of_the_password_it_takes(
        start_server, debug):
    s = Session(start_server, scenario=RETRYING_CHECK, debug=debug)
    s.send(FIRST)
    s.reach_wait_loop()
    s.send([("keepalive", ASK)])
    harness.wait_until(lambda: s.server.records("session_check", pid=s.child), 5,
                       "the session check")
    # A password that reads as a packet of its own: one field "Qz7" = "Jv9".
    password = b"\x00\x01!\x03Qz7\x00\x00\x00\x03Jv9"
    packet = encode_packet([("login", b"\xff"), ("target_password", password)])
    head = len(packet) - len(password)
    s.proxy.send_raw(packet[:head])
    harness.wait_until(lambda: s.server.records("failed", pid=s.child), 5, "the failed receive")
    s.proxy.send_raw(packet[head:])
    assert s.recv() == [("keepalive", "True")]
    # The store took what the second receive read, as it always does.
    assert s.server.records("stored", pid=s.child)[0]["args"] == ["'Jv9'"]
    s.proxy.close()
    assert s.exit_status().code == 0
    lines = s.lines()
    assert_nothing_shown(lines, b"Qz7Jv9")
    for line in lines:
        assert b"Qz" not in line and b"Jv" not in line, line
    if debug:
        assert b"[DEBUG]: received_buffer (key)   = !" + MASK in lines
        assert b"[DEBUG]: received_buffer (value) = " + MASK in lines
