"""Fake back end for the unit tests: rdsrdp and a GET_INFO_INT that unix hides."""

__all__ = ["rdsrdp", "GET_INFO_INT"]

calls = []


def GET_INFO_INT(name):
    calls.append(("rdsproxyclass.GET_INFO_INT", name))
    return "from rdsproxyclass"


class Backend:
    """Each operation returns `result` or raises `error` when set."""

    def __init__(self, debug):
        self.debug = debug
        self.result = None
        self.error = None
        self.userid = 7

    def _answer(self, name, *args):
        calls.append((name,) + args)
        if self.error is not None:
            raise self.error
        return self.result

    def database_maitenance(self):
        return self._answer("database_maitenance")

    def session_check(self, shared):
        return self._answer("session_check", shared)


def rdsrdp(debug):
    calls.append(("rdsrdp", debug))
    return Backend(debug)
