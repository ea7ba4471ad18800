"""The test transactor program, started per test from a scenario on a free loopback port."""

import os
import subprocess

import pytest


class ServerProcess:
    """A running test server program: it prints its loopback port first, then answers each command
    line it reads with a number."""

    def __init__(self, argv, what):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = self.process.stdout.readline().strip()
        if not port.isdigit():
            self.stop()
            raise RuntimeError(f"the {what} printed no port: {port!r}")
        self.endpoint = f"http://127.0.0.1:{port}"

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Transactor(ServerProcess):
    """A running test transactor; ``command`` talks to it when its scenario enables commands."""

    def __init__(self, program, scenario, tmp_path):
        path = tmp_path / "scenario"
        path.write_text("commands\n" + scenario)
        super().__init__([program, str(path)], "test transactor")


@pytest.fixture
def start_transactor(tmp_path):
    """Starts test transactors from scenario texts; stops them after the test."""
    program = os.environ.get("VORNIX_TEST_TRANSACTOR")
    if not program:
        pytest.skip("VORNIX_TEST_TRANSACTOR names no test transactor program")
    started = []

    def start(scenario="apply_forms\n"):
        folder = tmp_path / f"transactor-{len(started)}"
        folder.mkdir()
        t = Transactor(program, scenario, folder)
        started.append(t)
        return t

    yield start
    for t in started:
        t.stop()


class PeerServer(ServerProcess):
    """A running test peer server over a local peer of a test transactor."""

    def __init__(self, program, transactor, database, options):
        super().__init__([program, transactor.endpoint, database, *options], "test peer server")


@pytest.fixture
def start_peer_server():
    """Starts test peer servers over a running test transactor; stops them after the test."""
    program = os.environ.get("VORNIX_TEST_PEER_SERVER")
    if not program:
        pytest.skip("VORNIX_TEST_PEER_SERVER names no test peer server program")
    started = []

    def start(transactor, database, *options):
        s = PeerServer(program, transactor, database, options)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def publish_snapshot():
    """Publishes what a test transactor has committed as a snapshot; returns the snapshot's basis."""
    program = os.environ.get("VORNIX_TEST_SNAPSHOT_PUBLISHER")
    if not program:
        pytest.skip("VORNIX_TEST_SNAPSHOT_PUBLISHER names no snapshot publisher program")

    def publish(transactor, database, store_root, *options):
        done = subprocess.run(
            [program, transactor.endpoint, database, str(store_root), *options],
            capture_output=True, text=True, timeout=60,
        )
        assert done.returncode == 0, done.stderr
        return int(done.stdout)

    return publish
