"""Shared machinery of the stand-in back end: defaults, per-test scenario, call record.

The stand-in plays the product's authorization back end so that the server can run
and be tested without it.  `rdsproxyclass` and `unix` are thin modules over this one.

Default behaviour (no scenario): a plain back end that lets the user "alice" (or any
login) reach the computer "srv01" at 10.0.0.10.

Steering, through two environment variables read once per process at import time (the
server imports the back end before it forks, so every child inherits the scenario):

RIZIZUZE_STANDIN = path of a scenario file, run once as Python code, as the module
  standin_scenario (its globals are released when a process ends).  It may define:
  SETTINGS = {name: value}  overrides of GET_INFO_INT (any value; an exception instance
                            is raised instead of returned).
  ATTRIBUTES = {name: value} presets on every back-end object: a plain value, MISSING
                            (the attribute, or an operation, is absent: reading it raises
                            AttributeError) or a property (reads call its getter, sets its
                            setter).  A preset unserstand_* attribute is not overwritten by
                            the default UnderstandSelector.
  def OPERATION(self, ...)  replaces a default operation of the back-end object
                            (database_maitenance, auto_tse_login, ResolveComputer,
                            BuildConnectionMatched, UserExists, check_rules, BuildSelector,
                            UnderstandSelector, BuildConnection, session_check).
  def GET_INFO_INT(name), def rdsrdp(debug)   replace the module-level functions.
  The scenario finds these names already defined:
    record(op, *args)  append a line to the call record (see below);
    MISSING            the marker described above;
    state              a dict, private to each process (copied into children at fork);
    Backend            the back-end class (Backend(debug) makes a default object);
    defaults           the default operations, e.g. defaults.check_rules(self, u, p, ip);
    in_child()         true in any process other than the one that imported the scenario
                       (the server), i.e. in a connection's child.
    workdir            the scenario file's directory: where a scenario writes the files
                       that its back end would keep (audit records, say).
    start_thread(function, *args, daemon=False)
                       starts a thread of the back end's own running function(*args) and
                       returns it, as a back end with a worker of its own would.
  An operation the scenario defines is the back end's own code: it may keep objects
  (the store object handed to session_check among them), open files, register exit
  handlers and start threads, all of which must behave as in a plain Python process.

RIZIZUZE_STANDIN_RECORD = path of a file; each call appends one JSON line
  {"pid": <pid>, "op": <op>, "args": [repr(arg), ...]}
with one write on an O_APPEND descriptor, so lines of the server and of its children
never mix.  Ops: "GET_INFO_INT" (of unix), "rdsproxyclass.GET_INFO_INT", "rdsrdp", each
operation by name, "set:password" / "set:username" (attribute sets), "get:userid" /
"get:unserstand_*" (attribute reads).  The call is recorded before it runs, so a call
that raises is recorded too.
"""

import json
import os
import sys
import types

__all__ = []

# Marks an attribute or operation as absent on the back-end object.
MISSING = type("MissingMarker", (), {"__repr__": lambda self: "MISSING"})()

_DEFAULT_SETTINGS = {
    "IsRIZIzuzeAuthDebug": 0,
    "AllowAuthenticateScreen": 1,
    "RDPRejectErrors": 0,
}

# The older settings reader of rdsproxyclass answers the opposite of unix on every
# known setting, so a caller that picks the wrong module shows it at once.
_LEGACY_SETTINGS = {
    "IsRIZIzuzeAuthDebug": 1,
    "AllowAuthenticateScreen": 0,
    "RDPRejectErrors": 1,
}

_RECORDED_READS = frozenset({
    "userid",
    "unserstand_ruleid",
    "unserstand_targetid",
    "unserstand_isAD",
    "unserstand_computername",
})
_RECORDED_SETS = frozenset({"password", "username"})

_IMPORT_PID = os.getpid()


def _safe_repr(value):
    try:
        return repr(value)
    except Exception as error:  # a value whose repr fails must not break the record
        return "<repr failed: %s>" % type(error).__name__


# Read once, in the server, before any child is forked.
_RECORD_PATH = os.environ.get("RIZIZUZE_STANDIN_RECORD") or None


def record(op, *args):
    """Appends one JSON line for `op` to the record file, when one is set."""
    path = _RECORD_PATH
    if not path:
        return
    line = json.dumps({"pid": os.getpid(), "op": op,
                       "args": [_safe_repr(a) for a in args]}) + "\n"
    # Opened per call: the server may close or reuse descriptors in its children, and a
    # kept descriptor could end up naming a proxy connection.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)


def in_child():
    return os.getpid() != _IMPORT_PID


def start_thread(function, *args, daemon=False):
    """Starts a thread of the back end's own; returns the started threading.Thread."""
    import threading
    thread = threading.Thread(target=function, args=args, daemon=daemon)
    thread.start()
    return thread


# --- default operations -----------------------------------------------------------

def _database_maitenance(self):
    return None


def _auto_tse_login(self, ip, computer):
    return 1


def _ResolveComputer(self, computer_id):
    return ("10.0.0.10", "srv01", 3389)


def _BuildConnectionMatched(self, computer_id, userid, user, password):
    return {
        "target_host": "10.0.0.10",
        "target_device": "srv01",
        "target_login": user,
        "proto_dest": "RDP",
    }


def _UserExists(self, user, ip):
    return True


def _check_rules(self, user, password, ip):
    return [{
        "ruleid": 7,
        "targetid": 11,
        "device": "srv01",
        "login": user,
        "protocol": "RDP",
        "group": "servers",
    }]


def _selector_entry(rule):
    if isinstance(rule, dict):
        return "%s:%s" % (rule.get("device", "srv01"), rule.get("login", "alice"))
    return str(rule)


def _BuildSelector(self, rules):
    return {
        # One "device:account" entry per rule, as the selector lists them.
        "target_login": "\x01".join([_selector_entry(r) for r in rules]),
        "selector_group_filter": "",
        "selector_device_filter": "",
        "selector_proto_filter": "",
        "selector_current_page": "1",
        "selector_number_of_pages": "1",
        "selector_lines_per_page": "20",
    }


def _UnderstandSelector(self, device, selector, magicask):
    chosen = {
        "unserstand_ruleid": 7,
        "unserstand_targetid": 11,
        "unserstand_isAD": 0,
        "unserstand_computername": "",
    }
    presets = _scenario_attributes()
    for name, value in chosen.items():
        if name not in presets:
            object.__getattribute__(self, "__dict__")[name] = value
    return True


def _BuildConnection(self, ruleid, targetid, userid, computer, isAD):
    d = object.__getattribute__(self, "__dict__")
    return {
        "target_host": "10.0.0.10",
        "target_device": "srv01",
        "target_login": d.get("username", "alice"),
        "target_password": "standin-target-secret",
        "target_port": "3389",
        "proto_dest": "RDP",
    }


def _session_check(self, shared):
    return 0


_DEFAULT_OPERATIONS = {
    "database_maitenance": _database_maitenance,
    "auto_tse_login": _auto_tse_login,
    "ResolveComputer": _ResolveComputer,
    "BuildConnectionMatched": _BuildConnectionMatched,
    "UserExists": _UserExists,
    "check_rules": _check_rules,
    "BuildSelector": _BuildSelector,
    "UnderstandSelector": _UnderstandSelector,
    "BuildConnection": _BuildConnection,
    "session_check": _session_check,
}

defaults = types.SimpleNamespace(**_DEFAULT_OPERATIONS)


# --- the back-end object ----------------------------------------------------------

def _operation(name):
    def method(self, *args):
        record(name, *args)
        override = _scenario.get(name)
        if callable(override):
            return override(self, *args)
        return _DEFAULT_OPERATIONS[name](self, *args)
    method.__name__ = name
    method.__qualname__ = "Backend." + name
    return method


class Backend:
    """The back-end object that rdsrdp makes."""

    def __init__(self, debug):
        d = object.__getattribute__(self, "__dict__")
        d["debug"] = debug
        d["userid"] = 1
        presets = {}
        for name, value in _scenario_attributes().items():
            if value is MISSING or isinstance(value, property):
                presets[name] = value
                d.pop(name, None)
            else:
                d[name] = value
        d["_presets"] = presets

    def __getattribute__(self, name):
        if name in _RECORDED_READS:
            record("get:" + name)
        presets = object.__getattribute__(self, "_presets")
        if name in presets:
            preset = presets[name]
            if preset is MISSING:
                raise AttributeError("'Backend' object has no attribute %r" % name)
            return preset.__get__(self, type(self))
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        if name in _RECORDED_SETS:
            record("set:" + name, value)
        presets = object.__getattribute__(self, "_presets")
        preset = presets.get(name)
        if isinstance(preset, property):
            preset.__set__(self, value)
            return
        if preset is MISSING:
            del presets[name]
        object.__setattr__(self, name, value)


for _name in _DEFAULT_OPERATIONS:
    setattr(Backend, _name, _operation(_name))
del _name


class PlainBackend:
    """The back-end object when nothing steers or records: the default operations
    as plain methods, so that a benchmark measures the server rather than the
    stand-in's steering."""

    def __init__(self, debug):
        self.debug = debug
        self.userid = 1


for _name, _function in _DEFAULT_OPERATIONS.items():
    setattr(PlainBackend, _name, _function)
del _name, _function


# --- module-level functions -------------------------------------------------------

def GET_INFO_INT(name):
    """The settings reader that unix exports."""
    if _plain:
        return _DEFAULT_SETTINGS.get(name, 0)
    record("GET_INFO_INT", name)
    override = _scenario.get("GET_INFO_INT")
    if callable(override):
        return override(name)
    settings = _scenario.get("SETTINGS") or {}
    if name in settings:
        value = settings[name]
        if isinstance(value, BaseException):
            raise value
        return value
    return _DEFAULT_SETTINGS.get(name, 0)


def legacy_GET_INFO_INT(name):
    """The settings reader of rdsproxyclass; the system must prefer unix's."""
    record("rdsproxyclass.GET_INFO_INT", name)
    return _LEGACY_SETTINGS.get(name, 1)


def rdsrdp(debug):
    if _plain:
        return PlainBackend(debug)
    record("rdsrdp", debug)
    override = _scenario.get("rdsrdp")
    if callable(override):
        return override(debug)
    return Backend(debug)


# --- the scenario -----------------------------------------------------------------

def _scenario_attributes():
    return _scenario.get("ATTRIBUTES") or {}


def _load_scenario():
    # The scenario is the back end's own code: it runs as a module of its own, whose
    # globals a process releases when it ends, as it does a back-end module's.
    module = types.ModuleType("standin_scenario")
    sys.modules[module.__name__] = module
    namespace = module.__dict__
    namespace.update({
        "record": record,
        "MISSING": MISSING,
        "state": {},
        "Backend": Backend,
        "defaults": defaults,
        "in_child": in_child,
        "start_thread": start_thread,
        "workdir": None,
    })
    path = os.environ.get("RIZIZUZE_STANDIN")
    if path:
        namespace["__file__"] = path
        namespace["workdir"] = os.path.dirname(os.path.abspath(path))
        with open(path, encoding="utf-8") as f:
            source = f.read()
        exec(compile(source, path, "exec"), namespace)
    return namespace


_scenario = _load_scenario()

_STEERING_NAMES = {"SETTINGS", "ATTRIBUTES", "GET_INFO_INT", "rdsrdp"} | set(_DEFAULT_OPERATIONS)
# Nothing to steer and nothing to record: the plain back end serves.
_plain = _RECORD_PATH is None and not (_STEERING_NAMES & set(_scenario))
