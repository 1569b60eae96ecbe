"""Shared helpers for the end-to-end tests of halvorin-cli."""
import json
import os
import socket
import subprocess
import tempfile
import threading
import unittest

CLI = os.environ.get("HALVORIN_CLI", "halvorin-cli")


def run(*args, stdin=None, timeout=120, env=None):
    full_env = None
    if env is not None:
        full_env = dict(os.environ)
        full_env.update(env)
    return subprocess.run([CLI, *args], input=stdin, capture_output=True, timeout=timeout, env=full_env)


def commands(filter_text=None):
    """The command descriptions of the registry, in registry order, as the engine lists them."""
    spec = "engine.commands" if filter_text is None else "engine.commands=" + json.dumps({"filter": filter_text})
    r = run("run", "--cmd", spec)
    assert r.returncode == 0, r.stderr
    line = r.stdout.decode()
    return json.loads(line[len("engine.commands: "):])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeApp:
    """A desktop application's control channel on 127.0.0.1: connections are answered one after the other,
    and `reply(connection_index, request_line)` gives the bytes to send back, or None to close the
    connection without answering."""

    def __init__(self, reply):
        self.reply = reply
        self.lines = []
        self.connections = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        index = 0
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            with conn, conn.makefile("rb") as f:
                for line in f:
                    self.lines.append(line)
                    answer = self.reply(index, line)
                    if answer is None:
                        break
                    conn.sendall(answer)
                # Closing for real: the file object would otherwise keep the socket open.
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            index += 1

    def close(self):
        self.sock.close()


class CliTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return p

    def assertFails(self, r, message):
        """Exit status 1 and exactly the failure line on standard error."""
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode(), f"halvorin-cli: {message}\n")
