"""A proxy session up to the target selection: the first packet and the credentials line,
logins that name a computer, the refusals with their identifiers, the requests that show
a refusal, and the target selector round.

Every test runs one connection to a fresh server (traced, so the child's exit status is
known) and plays the proxy's side packet by packet.  The helpers here are shared with
test_session_second_half.py.
"""

import re
import select

import pytest

import harness
from fake_proxy import ASK

MAGICASK = "UNLIKELYVALUEMAGICASPICONSTANTS3141592926ISUSEDTONOTIFYTHEVALUEMUSTBEASKED"

ALICE = [("login", "alice"), ("password", "secret"), ("ip_client", "10.0.0.5")]
ALICE_AT_SRV01 = [("login", "alice/srv01"), ("password", "secret"), ("ip_client", "10.0.0.5")]
CLOSE = [("module", "close")]
SHOWN = [("display_message", "True")]

CREDENTIALS = ("[INFO]: Connection from [%s] Username [%s] and a password of %d characters"
               " (Debug=%s)")
TRANSFER = "[INFO]: Connection transfered from alice@10.0.0.5 to srv01 (%s|%s:%s)"
WARN_TERMINATED = "[WARN]: RDS Proxy Authenticator socket exception [Terminated]"
INFO_TERMINATED = "[INFO]: RDS Proxy Authenticator Socket [Terminated]"
SOCKET_CLOSED = "[DEBUG]: RDS Proxy Authenticator socket Closed"

# The stand-in's default selector data, as it goes on the wire (sorted by key).
DEFAULT_SELECTOR_DATA = [
    ("selector_current_page", "1"),
    ("selector_device_filter", ""),
    ("selector_group_filter", ""),
    ("selector_lines_per_page", "20"),
    ("selector_number_of_pages", "1"),
    ("selector_proto_filter", ""),
    ("target_login", "srv01:alice"),
]

# The channel's own debug lines; the session tests look at the session's lines.
_CHANNEL_DEBUG = re.compile(
    r"\A\[DEBUG\]: (AuthentifierSharedData|received_buffer|receive_data \(is asked\))")


def message(text):
    """The request that has the proxy show a refusal text."""
    return [("display_message", "1"), ("module", "interactive_target"), ("target_host", ""),
            ("target_login", text), ("target_password", "password")]


def selector_request(login=ASK):
    """The request that opens the proxy's selector; an asked login goes first."""
    if login is ASK:
        return [("login", ASK), ("module", "selector"), ("selector", "1")]
    return [("login", login), ("module", "selector"), ("selector", "1")]


def interactive_line(entries):
    """The session's debug line for an interactive target request (a masked one-line repr)."""
    shown = ", ".join("%r: %s" % (k, "********" if k in ("password", "target_password")
                                  else repr(v)) for k, v in entries)
    return "[DEBUG]: ACLPassthrough::interactive_target [{%s}]" % shown


def message_line(text):
    return interactive_line([("target_password", "password"), ("target_host", ""),
                             ("target_login", text), ("display_message", 1)])


def constructor_calls(debug):
    """What making the session asks of the back end, in order."""
    return [("rdsrdp", [repr(bool(debug))]),
            ("GET_INFO_INT", ["'AllowAuthenticateScreen'"]),
            ("GET_INFO_INT", ["'RDPRejectErrors'"])]


def scenario_source(scenario="", settings=None):
    source = "SETTINGS = %r\n" % (settings,) if settings else ""
    return source + scenario


class Session:
    """One proxy connection to a fresh server, seen from the proxy's side."""

    def __init__(self, start_server, scenario="", settings=None, debug=False):
        self.debug = debug
        self.server = start_server(scenario=scenario_source(scenario, settings), debug=debug,
                                   trace_children=True)
        self.proxy = self.server.connect("unix")
        self.child = self.proxy.child_pid()

    def send(self, fields=()):
        self.proxy.send(list(fields))

    def recv(self, seconds=5.0):
        return self.proxy.recv_packet(harness.timeout(seconds))

    def nothing_sent(self, seconds=0.3):
        """True when no byte arrives within a short while: for what must wait for the
        proxy's answer."""
        readable, _, _ = select.select([self.proxy.sock], [], [], seconds)
        return not readable and not self.proxy.decoder.buffer

    def expect_eof(self):
        self.proxy.expect_eof(harness.timeout(5))

    def exit_status(self):
        return self.server.child_exit(self.child, 10)

    def lines(self):
        """The child's log lines without the channel's own debug lines."""
        return [t for t in self.server.log_texts(pid=self.child) if not _CHANNEL_DEBUG.match(t)]

    def calls(self, op=None):
        """The child's back-end calls as (op, args), or the args of one op's calls."""
        records = self.server.records(pid=self.child)
        if op is not None:
            return [r["args"] for r in records if r["op"] == op]
        return [(r["op"], r["args"]) for r in records]

    def select(self, choice="srv01:alice"):
        """Plays one selector round: answers the request, then answers the selector data
        with the chosen login.  Returns the two packets received."""
        request = self.recv()
        self.send()
        data = self.recv()
        self.send([("login", choice)])
        return request, data

    def reach_wait_loop(self, choice="srv01:alice"):
        """Plays the selector round and takes the two connection-data packets; returns
        them once the session waits for the proxy."""
        self.select(choice)
        first, second = self.recv(), self.recv()
        self.server.wait_log(re.compile(r"\] Waiting on proxy\Z"), pid=self.child)
        return first, second


def assert_lines(texts, expected, debug):
    """texts must be, in order, the expected lines that apply: entries are (when, line),
    `when` "always" or "debug"; a line is a text, a compiled pattern (searched) or a
    function of the Debug= text."""
    wanted = [line for when, line in expected if when == "always" or debug]
    assert len(texts) == len(wanted), "\n".join(texts)
    for text, want in zip(texts, wanted):
        if callable(want) and not isinstance(want, re.Pattern):
            want = want("True" if debug else "False")
        if isinstance(want, re.Pattern):
            assert want.search(text), (want.pattern, text)
        else:
            assert text == want


def always(line):
    return ("always", line)


def debug_only(line):
    return ("debug", line)


def credentials(ip, user, length):
    return always(lambda debug: CREDENTIALS % (ip, user, length, debug))


def traceback_line(prefix, error, suffix=""):
    """A line that carries the interpreter's traceback of error after prefix."""
    return always(re.compile(r"\A%s(Traceback \(most recent call last\):\n.*)?%s%s\Z"
                             % (re.escape(prefix), error, re.escape(suffix)), re.S))


# --- refusals ---------------------------------------------------------------------

MATCHES = debug_only("[INFO]: alice/srv01 OK matches regex pattern")
TRANSFERRED = always(TRANSFER % ("10.0.0.10", "srv01", 3389))
COMPUTER_CALLS = [("set:password", ["'secret'"]), ("set:password", ["'secret'"]),
                  ("set:username", ["'alice'"])]
TSE_CALL = ("auto_tse_login", ["'10.0.0.5'", "'srv01'"])
RESOLVE_CALLS = [TSE_CALL, ("ResolveComputer", ["1"]), ("get:userid", [])]
MATCH_CALL = ("BuildConnectionMatched", ["1", "1", "'alice'", "'secret'"])
# Where the refusal's own request shows in the debug lines.
MESSAGE = ("debug", "message line")

REFUSALS = [
    pytest.param(dict(
        packet=[("login", "alice/srv01"), ("password", ASK), ("ip_client", "10.0.0.5")],
        text="Error ID 302, No password entered for alice [srv01] in your TSE client",
        lines=[credentials("10.0.0.5", "alice/srv01", 0), MATCHES,
               always("[ERROR]: Connection from [10.0.0.5] Username [alice] No password entered"),
               MESSAGE],
        calls=[("set:password", ["''"])]), id="302 computer login without password"),
    pytest.param(dict(
        scenario="def auto_tse_login(self, ip, computer):\n"
                 "    raise RuntimeError('directory down')\n",
        text="Internal Error ID 313, please contact your Administrator",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES,
               traceback_line("[FATAL]: ", "RuntimeError: directory down"), MESSAGE],
        calls=COMPUTER_CALLS + [TSE_CALL]), id="313 auto_tse_login raises"),
    pytest.param(dict(
        scenario="def auto_tse_login(self, ip, computer):\n    raise KeyboardInterrupt\n",
        text="Internal Error ID 313, please contact your Administrator",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES,
               traceback_line("[FATAL]: ", "KeyboardInterrupt"), MESSAGE],
        calls=COMPUTER_CALLS + [TSE_CALL]), id="313 auto_tse_login interrupted"),
    pytest.param(dict(
        scenario="def auto_tse_login(self, ip, computer):\n    raise SystemExit(5)\n",
        text="Internal Error ID 313, please contact your Administrator",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES,
               traceback_line("[FATAL]: ", "SystemExit: 5"), MESSAGE],
        calls=COMPUTER_CALLS + [TSE_CALL]), id="313 auto_tse_login asks to exit"),
    pytest.param(dict(
        scenario="ATTRIBUTES = {'auto_tse_login': MISSING}\n",
        text="Internal Error ID 313, please contact your Administrator",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES,
               traceback_line("[FATAL]: ", "AttributeError: .*auto_tse_login.*"), MESSAGE],
        calls=COMPUTER_CALLS), id="313 auto_tse_login missing"),
    pytest.param(dict(
        scenario="def auto_tse_login(self, ip, computer):\n    return 0\n",
        text="Error ID 317, Your are not authorized to use this method",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES, MESSAGE],
        calls=COMPUTER_CALLS + [TSE_CALL]), id="317 auto_tse_login returns 0"),
    pytest.param(dict(
        scenario="def auto_tse_login(self, ip, computer):\n    return False\n",
        text="Error ID 317, Your are not authorized to use this method",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES, MESSAGE],
        calls=COMPUTER_CALLS + [TSE_CALL]), id="317 auto_tse_login returns False"),
    pytest.param(dict(
        scenario="def ResolveComputer(self, id):\n    return (None, 'srv01', 3389)\n",
        text="Error ID 323, Computer srv01 is not authorized to use this method",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES,
               always("[FATAL]: Unable to resolve computer srv01 id=[1]"), MESSAGE],
        calls=COMPUTER_CALLS + [TSE_CALL, ("ResolveComputer", ["1"])]),
        id="323 computer not resolved"),
    pytest.param(dict(
        scenario="def BuildConnectionMatched(self, *args):\n"
                 "    raise LookupError('no match table')\n",
        text="Internal Error ID 331, please contact your Administrator",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES, TRANSFERRED,
               traceback_line("[ERROR]: ", "LookupError: no match table"), MESSAGE],
        calls=COMPUTER_CALLS + RESOLVE_CALLS + [MATCH_CALL]),
        id="331 BuildConnectionMatched raises"),
    pytest.param(dict(
        scenario="def BuildConnectionMatched(self, *args):\n    raise KeyboardInterrupt\n",
        text="Internal Error ID 331, please contact your Administrator",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES, TRANSFERRED,
               traceback_line("[ERROR]: ", "KeyboardInterrupt"), MESSAGE],
        calls=COMPUTER_CALLS + RESOLVE_CALLS + [MATCH_CALL]),
        id="331 BuildConnectionMatched interrupted"),
    pytest.param(dict(
        scenario="ATTRIBUTES = {'userid': MISSING}\n",
        text="Internal Error ID 331, please contact your Administrator",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES, TRANSFERRED,
               traceback_line("[ERROR]: ", "AttributeError: .*userid.*"), MESSAGE],
        calls=COMPUTER_CALLS + RESOLVE_CALLS), id="331 no userid"),
    pytest.param(dict(
        scenario="def BuildConnectionMatched(self, *args):\n    return {}\n",
        text="Error ID 336, Permission denied",
        lines=[credentials("10.0.0.5", "alice/srv01", 6), MATCHES, TRANSFERRED,
               always("[ERROR]: Permission denied: No rule for alice [10.0.0.10]"), MESSAGE,
               debug_only(SOCKET_CLOSED)],
        calls=COMPUTER_CALLS + RESOLVE_CALLS + [
            MATCH_CALL, ("check_rules", ["'alice'", "'secret'", "'10.0.0.5'"]),
            ("BuildSelector", [repr([dict(ruleid=7, targetid=11, device="srv01", login="alice",
                                          protocol="RDP", group="servers")])])],
        goes_on=True), id="336 no connection matched"),
    pytest.param(dict(
        packet=[("login", "alice"), ("password", ASK), ("ip_client", "10.0.0.5")],
        settings={"AllowAuthenticateScreen": 0},
        text="Error ID 341, Please prepare credentials before connecting",
        lines=[credentials("10.0.0.5", "alice", 0), MESSAGE],
        calls=[("set:password", ["''"])]), id="341 screen not allowed"),
    pytest.param(dict(
        packet=[("login", "alice"), ("password", ""), ("ip_client", "10.0.0.5")],
        scenario="def UserExists(self, user, ip):\n    return []\n",
        text="Error ID 353, non-existent user",
        lines=[credentials("10.0.0.5", "alice", 0),
               debug_only("[DEBUG]: Closing connection because UserExists() return false"),
               MESSAGE],
        calls=[("set:password", ["''"]), ("UserExists", ["'alice'", "'10.0.0.5'"])]),
        id="353 unknown user"),
    pytest.param(dict(
        packet=[("login", "alice"), ("password", ASK), ("ip_client", "10.0.0.5")],
        screen_answer=SHOWN,
        text="Error ID 373, no password typed",
        lines=[credentials("10.0.0.5", "alice", 0),
               debug_only(interactive_line([("target_password", MAGICASK),
                                            ("target_login", "alice"),
                                            ("target_device", "10.0.0.5"),
                                            ("target_host", "10.0.0.5")])),
               debug_only("[DEBUG]: alice New password given after interactive_target"),
               debug_only("[DEBUG]: alice Device after interactive_target []"),
               debug_only("[DEBUG]: alice [] no password typed."), MESSAGE],
        calls=[("set:password", ["''"]), ("UserExists", ["'alice'", "'10.0.0.5'"])]),
        id="373 no password typed on the screen"),
    pytest.param(dict(
        packet=ALICE,
        scenario="def check_rules(self, user, password, ip):\n    return []\n",
        text="Error ID 381, Permission denied",
        lines=[credentials("10.0.0.5", "alice", 6),
               always("[ERROR]: ERROR 380 Permission denied: No rule for alice []"), MESSAGE,
               debug_only(SOCKET_CLOSED)],
        calls=[("set:password", ["'secret'"]),
               ("check_rules", ["'alice'", "'secret'", "'10.0.0.5'"]),
               ("BuildSelector", ["[]"])],
        goes_on=True), id="381 no rule"),
    pytest.param(dict(
        packet=ALICE,
        scenario="def check_rules(self, user, password, ip):\n"
                 "    raise ValueError('rules store down')\n",
        text="Error ID 384, Internal Error",
        lines=[credentials("10.0.0.5", "alice", 6),
               traceback_line("[ERROR]: <<<<", "ValueError: rules store down", ">>>>"),
               MESSAGE],
        calls=[("set:password", ["'secret'"]),
               ("check_rules", ["'alice'", "'secret'", "'10.0.0.5'"])]),
        id="384 check_rules raises"),
    pytest.param(dict(
        packet=ALICE,
        scenario="def check_rules(self, user, password, ip):\n    raise SystemExit(2)\n",
        text="Error ID 384, Internal Error",
        lines=[credentials("10.0.0.5", "alice", 6),
               traceback_line("[ERROR]: <<<<", "SystemExit: 2", ">>>>"), MESSAGE],
        calls=[("set:password", ["'secret'"]),
               ("check_rules", ["'alice'", "'secret'", "'10.0.0.5'"])]),
        id="384 check_rules asks to exit"),
    pytest.param(dict(
        packet=ALICE,
        scenario="def check_rules(self, user, password, ip):\n    return None\n",
        text="Error ID 384, Internal Error",
        lines=[credentials("10.0.0.5", "alice", 6),
               traceback_line("[ERROR]: <<<<", r"TypeError: .*NoneType.*len\(\)", ">>>>"),
               MESSAGE],
        calls=[("set:password", ["'secret'"]),
               ("check_rules", ["'alice'", "'secret'", "'10.0.0.5'"])]),
        id="384 rules without a length"),
]


@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
@pytest.mark.parametrize("row", REFUSALS)
def test_each_refusal_point_logs_its_line_shows_its_text_and_sends_the_order_to_close(
        start_server, row, debug):
    s = Session(start_server, scenario=row.get("scenario", ""), settings=row.get("settings"),
                debug=debug)
    s.send(row.get("packet", ALICE_AT_SRV01))
    if "screen_answer" in row:
        assert dict(s.recv())["module"] == "interactive_target"
        s.send(row["screen_answer"])
    assert s.recv() == message(row["text"])
    # The order to close waits for the proxy's answer to the message.
    assert s.nothing_sent()
    s.send(SHOWN)
    assert s.recv() == CLOSE
    if row.get("goes_on"):
        # The dialogue goes on after this refusal; the message request left its text
        # in target_login, which the selector request now carries as its login.
        assert s.recv() == selector_request(row["text"])
        s.proxy.close()
    else:
        s.expect_eof()
    assert s.exit_status().code == 0

    expected = [(when, message_line(row["text"]) if (when, line) == MESSAGE else line)
                for when, line in row["lines"]]
    assert_lines(s.lines(), expected, debug)
    assert s.calls() == constructor_calls(debug) + row["calls"]


@pytest.mark.parametrize("value, shown", [
    (0, True), (False, True), (0.0, True),
    (1, False), ("0", False), (None, False),
])
def test_a_refusal_shows_its_text_first_only_when_rdp_reject_errors_equals_0(
        start_server, value, shown):
    s = Session(start_server, settings={"AllowAuthenticateScreen": 0, "RDPRejectErrors": value})
    s.send([("login", "alice"), ("password", ASK)])
    if shown:
        assert s.recv() == message("Error ID 341, Please prepare credentials before connecting")
        assert s.nothing_sent()
        s.send(SHOWN)
    assert s.recv() == CLOSE
    s.expect_eof()
    assert s.exit_status().code == 0


@pytest.mark.parametrize("debug", [False, True], ids=["debug off", "debug on"])
def test_a_proxy_that_leaves_while_the_refusal_text_is_shown_gets_no_order_to_close(
        start_server, debug):
    s = Session(start_server, settings={"AllowAuthenticateScreen": 0}, debug=debug)
    s.send([("login", "alice"), ("password", ASK)])
    assert s.recv() == message("Error ID 341, Please prepare credentials before connecting")
    s.proxy.close()
    assert s.exit_status().code == 0
    texts = s.lines()
    assert texts[-1] == (SOCKET_CLOSED if debug else CREDENTIALS % (MAGICASK, "alice", 0, "False"))


def test_a_refusal_that_fails_while_the_no_rule_text_is_shown_becomes_the_internal_error(
        start_server):
    s = Session(start_server, scenario="def check_rules(self, user, password, ip):\n"
                                       "    return []\n")
    s.send(ALICE)
    assert s.recv() == message("Error ID 381, Permission denied")
    s.proxy.close()
    # The internal error's own refusal then meets the closed connection: a socket error.
    assert s.exit_status().code == 0
    texts = s.lines()
    assert texts[:2] == [CREDENTIALS % ("10.0.0.5", "alice", 6, "False"),
                         "[ERROR]: ERROR 380 Permission denied: No rule for alice []"]
    assert re.fullmatch(r"\[ERROR\]: <<<<AuthentifierSocketClosed.*>>>>", texts[2], re.S)
    assert texts[3:] == [INFO_TERMINATED]
    assert s.calls("BuildSelector") == []


# --- first packet and credentials -------------------------------------------------

def test_a_first_packet_without_password_ends_the_child_with_status_1_and_nothing_sent(
        start_server):
    s = Session(start_server)
    s.send([("login", "alice"), ("ip_client", "10.0.0.5")])
    s.expect_eof()
    assert s.exit_status().code == 1
    assert s.lines() == [WARN_TERMINATED]
    assert s.calls() == constructor_calls(False)


@pytest.mark.parametrize("packet, line", [
    pytest.param([("password", "secret"), ("ip_client", "10.0.0.5")],
                 CREDENTIALS % ("10.0.0.5", "admin", 6, "False"), id="no login"),
    pytest.param([("login", "alice"), ("password", "secret")],
                 CREDENTIALS % (MAGICASK, "alice", 6, "False"), id="no client address"),
    pytest.param([("login", "alice"), ("password", "\u00e9\u00e9"), ("ip_client", "10.0.0.5")],
                 CREDENTIALS % ("10.0.0.5", "alice", 2, "False"),
                 id="password counted in characters"),
    pytest.param([("login", "alice/srv01\n"), ("password", "secret"), ("ip_client", "10.0.0.5")],
                 CREDENTIALS % ("10.0.0.5", "alice/srv01\n", 6, "False"),
                 id="whole login before the split"),
])
def test_the_credentials_line_shows_address_login_and_password_length(start_server, packet,
                                                                        line):
    s = Session(start_server)
    s.send(packet)
    assert s.recv() == selector_request()
    s.proxy.close()
    assert s.exit_status().code == 0
    assert s.lines()[0] == line
    assert all("secret" not in t for t in s.lines())


def test_a_computer_login_without_a_client_address_hands_the_sentinel_to_the_back_end(
        start_server):
    s = Session(start_server, scenario="def auto_tse_login(self, ip, computer):\n    return 0\n")
    s.send([("login", "alice/srv01"), ("password", "secret")])
    assert s.recv() == message("Error ID 317, Your are not authorized to use this method")
    s.send(SHOWN)
    assert s.recv() == CLOSE
    assert s.calls("auto_tse_login") == [[repr(MAGICASK), "'srv01'"]]


# --- computer logins that go on ---------------------------------------------------

# Each row: the scenario, the child's exit code, the lines after the credentials line
# (debug off), and the ResolveComputer arguments.
COMPUTER_LOGIN_RESULTS = [
    pytest.param("", 0, [TRANSFER % ("10.0.0.10", "srv01", 3389)], [["1"]],
                 id="every test passed"),
    pytest.param("def auto_tse_login(self, ip, computer):\n    return None\n", 0,
                 [TRANSFER % ("10.0.0.10", "srv01", 3389)], [["None"]],
                 id="None is not 0"),
    pytest.param("def ResolveComputer(self, id):\n    return ['', 'srv01', 3389]\n", 0,
                 [TRANSFER % ("", "srv01", 3389)], [["1"]], id="empty host is not None"),
    pytest.param("def ResolveComputer(self, id):\n    return ('10.0.0.10', 'srv01')\n", 1,
                 [WARN_TERMINATED], [["1"]], id="two items"),
    pytest.param("def ResolveComputer(self, id):\n    return ('h', 'd', 1, 'x')\n", 1,
                 [WARN_TERMINATED], [["1"]], id="four items"),
    pytest.param("def ResolveComputer(self, id):\n    return 5\n", 1,
                 [WARN_TERMINATED], [["1"]], id="not a sequence"),
    pytest.param("def BuildConnectionMatched(self, *args):\n    return 5\n", 1,
                 [TRANSFER % ("10.0.0.10", "srv01", 3389), WARN_TERMINATED], [["1"]],
                 id="matched connection without a length"),
]


@pytest.mark.parametrize("scenario, code, lines, resolve_args", COMPUTER_LOGIN_RESULTS)
def test_a_computer_login_goes_on_as_the_user_part_or_ends_on_a_bad_back_end_result(
        start_server, scenario, code, lines, resolve_args):
    s = Session(start_server, scenario=scenario)
    s.send(ALICE_AT_SRV01)
    if code == 0:
        # The matched connection data is not sent: the rules and the selector follow,
        # for the user part of the login.
        assert s.recv() == selector_request()
        s.proxy.close()
    else:
        s.expect_eof()
    assert s.exit_status().code == code
    assert s.lines() == [CREDENTIALS % ("10.0.0.5", "alice/srv01", 6, "False")] + lines
    assert s.calls("ResolveComputer") == resolve_args
    if code == 0:
        assert s.calls("check_rules") == [["'alice'", "'secret'", "'10.0.0.5'"]]


@pytest.mark.parametrize("refused", ["password", "username"])
def test_a_back_end_object_that_refuses_a_credential_attribute_ends_the_child_with_status_1(
        start_server, refused):
    s = Session(start_server, scenario="""
def _refuse(self, value):
    raise PermissionError(1, 'read-only attribute')
ATTRIBUTES = {%r: property(lambda self: None, _refuse)}
""" % refused)
    s.send(ALICE_AT_SRV01)
    s.expect_eof()
    # A PermissionError is an operating-system error: the socket error's status.
    assert s.exit_status().code == 0
    assert s.lines()[-1] == INFO_TERMINATED
    assert s.calls("auto_tse_login") == []


# --- the selector round -----------------------------------------------------------

# The stand-in's connection data would overwrite the target keys when it is sent, so
# these sessions build none and let the session check report what the round stored.
_STORE_REPORT = """
def BuildConnection(self, *args):
    return {}
def session_check(self, shared):
    record('store', *[shared.get(k) for k in
                      ('target_login', 'target_host', 'target_device', 'real_target_device')])
    return 999
"""

# Each row: the proxy's answer to the selector data, then what the round leaves in
# target_login, target_host, target_device and real_target_device (None: it fails).
SPLITS = [
    pytest.param([("login", "srv01:alice")], ["alice", "srv01", "srv01", "srv01"],
                 id="device and account"),
    pytest.param([("login", "srv01:alice:extra")], ["alice", "srv01", "srv01", "srv01"],
                 id="third part dropped"),
    pytest.param([("login", "srv01:")], ["", "srv01", "srv01", "srv01"], id="empty account"),
    pytest.param([("login", ":alice")], ["alice", "", "", ""], id="empty device"),
    pytest.param([("login", "srv01:alice"), ("proto_dest", "RDP")],
                 ["srv01:alice", MAGICASK, MAGICASK, None], id="proto_dest given: no split"),
    pytest.param([("login", "srv01")], None, id="no colon"),
    pytest.param([("login", "")], None, id="empty login"),
    pytest.param([], None, id="login still asked"),
]


@pytest.mark.parametrize("answer, stored", SPLITS)
def test_the_selector_round_takes_the_target_from_the_chosen_login(start_server, answer,
                                                                  stored):
    s = Session(start_server, scenario=_STORE_REPORT)
    s.send(ALICE)
    assert s.recv() == selector_request()
    s.send()
    assert s.recv() == DEFAULT_SELECTOR_DATA
    s.send(answer)
    if stored is None:
        # The round fails before it writes a target key, and nothing more is sent.
        s.expect_eof()
        assert s.exit_status().code == 1
        assert s.lines() == [CREDENTIALS % ("10.0.0.5", "alice", 6, "False"), WARN_TERMINATED]
        assert s.calls("UnderstandSelector") == []
        return
    assert s.recv() == [] and s.recv() == []
    s.send()
    s.expect_eof()
    assert s.exit_status().code == 0
    assert s.calls("UnderstandSelector") == [[repr(stored[0]), "'1'", repr(MAGICASK)]]
    assert s.calls("store") == [[repr(v) for v in stored]]
