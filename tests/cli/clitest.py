"""Shared helpers for the end-to-end tests of halvorin-cli."""
import os
import subprocess
import tempfile
import unittest

CLI = os.environ.get("HALVORIN_CLI", "halvorin-cli")


def run(*args, stdin=None, timeout=120):
    return subprocess.run([CLI, *args], input=stdin, capture_output=True, timeout=timeout)


class CliTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)
