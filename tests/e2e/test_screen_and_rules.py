"""The login screen and the rules: the screen request with the values known and the
missing ones asked, the credentials typed there being the ones the rules check, and a
password going straight to the rules.
"""

import pytest

from fake_proxy import ASK
from proxy_session import (ALICE, CLOSE, MAGICASK, SHOWN, Session, interactive_line, message,
                           selector_request)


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
