"""Fixtures of the system suites, built on the harness (harness.py describes both)."""

import pytest

from harness import STARTED, Pulse, port_accepts, start, start_logged_in


@pytest.fixture(scope="session", autouse=True)
def _no_appliance_outlives_the_session():
    yield
    for app in STARTED:
        app.kill()


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def sonarch(tmp_path, workdir):
    started = []

    def factory(env=None, workdir=workdir, ready=True, timeout=60):
        return start(tmp_path, started, env=env, workdir=workdir, ready=ready, timeout=timeout)

    yield factory
    for app in started:
        app.kill()


@pytest.fixture
def pulse(tmp_path):
    xdg = tmp_path / "xdg"  # the runtime dir base_env gives the appliance
    xdg.mkdir(mode=0o700, exist_ok=True)
    daemon = Pulse(xdg).start()
    yield daemon
    daemon.stop()


@pytest.fixture
def api(sonarch):
    app, client = start_logged_in(sonarch)
    yield app, client
    app.stop()


def _fresh(tmp, started):
    assert not port_accepts(80)(None), "port 80 is taken already"
    workdir = tmp / "work"
    workdir.mkdir()
    return start(tmp, started, workdir=workdir)


@pytest.fixture(scope="module")
def appliance(tmp_path_factory):
    started = []
    yield _fresh(tmp_path_factory.mktemp("module"), started)
    for app in started:
        app.kill()


@pytest.fixture
def make_appliance(tmp_path_factory):
    started = []
    yield lambda: _fresh(tmp_path_factory.mktemp("fresh"), started)
    for app in started:
        app.kill()
