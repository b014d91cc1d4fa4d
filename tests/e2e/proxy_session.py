"""One proxy session against a fresh server, as the session tests play it: the Session
class, the packets they send and expect, and the session's log lines they share.

Every session runs one connection to a fresh server (traced, so the child's exit status
is known) and plays the proxy's side packet by packet.  This is a helper module for the
test modules (test_credentials.py, test_refusals.py, test_screen_and_rules.py,
test_selector.py, test_keepalive_and_close.py, test_signals.py), not a test module.
"""

import re
import select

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

WAITING = "[INFO]: alice [] Waiting on proxy"
END_OF_KEEP_ALIVE = "[INFO]: End Of Keep Alive"
CLOSING = ["[INFO]: Close connection ...", "[INFO]: Close connection done."]
KILLED = "[INFO]: Closing a connection"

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


def constructor_calls(debug):
    """What making the session asks of the back end, in order."""
    return [("rdsrdp", [repr(bool(debug))]),
            ("GET_INFO_INT", ["'AllowAuthenticateScreen'"]),
            ("GET_INFO_INT", ["'RDPRejectErrors'"])]


def scenario_source(scenario="", settings=None):
    source = "SETTINGS = %r\n" % (settings,) if settings else ""
    return source + scenario


def lines_from_wait_loop(s):
    """The child's lines from the first "Waiting on proxy" line on."""
    texts = s.lines()
    first = next(i for i, t in enumerate(texts) if t.endswith("] Waiting on proxy"))
    return texts[first:]


class Session:
    """One proxy connection to a fresh server, seen from the proxy's side."""

    def __init__(self, start_server, scenario="", settings=None, debug=False, family="unix"):
        self.debug = debug
        self.server = start_server(scenario=scenario_source(scenario, settings), debug=debug,
                                   trace_children=True)
        self.proxy = self.server.connect(family)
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
