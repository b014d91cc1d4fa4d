"""The first packet of a proxy session and the credentials line, and logins that name a
computer ("user/computer"): the computer checks, the transfer line, and the session going
on as the user part of the login or ending on a bad back-end result.
"""

import pytest

from proxy_session import (ALICE_AT_SRV01, CLOSE, CREDENTIALS, INFO_TERMINATED, MAGICASK, SHOWN,
                           TRANSFER, WARN_TERMINATED, Session, constructor_calls, message,
                           selector_request)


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
