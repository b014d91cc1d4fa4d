"""The target selector: the target taken from the chosen login, the rounds repeated until
the back end accepts a target, the accepted choice handed to BuildConnection, and the
connection data sent to the proxy.
"""

import pytest

from proxy_session import (ALICE, ALICE_AT_SRV01, CLOSING, CREDENTIALS, DEFAULT_SELECTOR_DATA,
                           MAGICASK, WAITING, WARN_TERMINATED, Session, selector_request)


# The stand-in's default connection data, as it goes on the wire (sorted by key).
DEFAULT_CONNECTION_DATA = [
    ("proto_dest", "RDP"),
    ("target_device", "srv01"),
    ("target_host", "10.0.0.10"),
    ("target_login", "alice"),
    ("target_password", "standin-target-secret"),
    ("target_port", "3389"),
]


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
