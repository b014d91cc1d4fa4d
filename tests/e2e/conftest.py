"""Fixtures of the end-to-end tests: a fresh namespace and server per test.

`start_server(**options)` starts a server in a new namespace; namespace options are
make_run_dir, prepare, occupy_port and run_as_uid (see harness.Namespace), the others go
to harness.Server.  Everything a test started is killed at its end; on failure the
servers' stderr and the captured log are printed.
"""

import os

import pytest

import harness


def pytest_configure(config):
    if not os.access(harness.BINARY, os.X_OK):
        raise pytest.UsageError("server binary not found: %s (set RIZIZUZE_BINARY)"
                                % harness.BINARY)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


_NAMESPACE_OPTIONS = ("make_run_dir", "prepare", "occupy_port", "run_as_uid")


@pytest.fixture
def namespaces(request):
    """Makes namespaces for this test: namespaces(**options) -> harness.Namespace."""
    made = []

    def make(**options):
        namespace = harness.Namespace(**options)
        made.append(namespace)
        return namespace

    yield make
    failed = any(getattr(getattr(request.node, "report_" + when, None), "failed", False)
                 for when in ("setup", "call"))
    for namespace in made:
        if failed:
            print(namespace.diagnostics())
        namespace.close()


@pytest.fixture
def start_server(namespaces):
    """start_server(**options) -> harness.Server, each in a namespace of its own."""

    def start(**options):
        ns_options = {k: options.pop(k) for k in _NAMESPACE_OPTIONS if k in options}
        return namespaces(**ns_options).start_server(**options)

    return start


@pytest.fixture
def server(start_server):
    """A server on the default stand-in back end, ready to serve."""
    return start_server()
