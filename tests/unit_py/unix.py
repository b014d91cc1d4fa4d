"""Fake back end for the unit tests: the settings reader."""

__all__ = ["GET_INFO_INT"]

SETTINGS = {}


def GET_INFO_INT(name):
    value = SETTINGS.get(name, 0)
    if isinstance(value, BaseException):
        raise value
    return value


def _not_exported():
    return None
