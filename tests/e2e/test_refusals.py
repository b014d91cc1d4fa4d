"""Refusals: each refusal point with its log line, the text it has the proxy show and the
order to close, the setting that decides whether the text is shown, and a proxy that
leaves while it is.
"""

import re

import pytest

from fake_proxy import ASK
from proxy_session import (ALICE, ALICE_AT_SRV01, CLOSE, CREDENTIALS, INFO_TERMINATED, MAGICASK,
                           SHOWN, TRANSFER, Session, constructor_calls, interactive_line,
                           message, selector_request)

SOCKET_CLOSED = "[DEBUG]: RDS Proxy Authenticator socket Closed"


def message_line(text):
    return interactive_line([("target_password", "password"), ("target_host", ""),
                             ("target_login", text), ("display_message", 1)])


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
