"""The README's examples run as written: every ```sh block, in order, in one fresh folder, with the built
halvorin-cli first on the PATH; the ```json block is a valid MCP client configuration."""
import json
import os
import re
import subprocess
import tempfile
import unittest

from clitest import CLI

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def blocks(kind):
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"^```" + kind + r"\n(.*?)^```$", text, flags=re.S | re.M)


class ReadmeTest(unittest.TestCase):
    def test_shell_examples_run_as_written(self):
        examples = blocks("sh")
        self.assertGreaterEqual(len(examples), 5)
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ)
            env["PATH"] = os.path.dirname(os.path.abspath(CLI)) + os.pathsep + env["PATH"]
            env["HOME"] = tmp
            for example in examples:
                r = subprocess.run(["bash", "-euo", "pipefail", "-c", example], cwd=tmp, env=env,
                                   capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, example + r.stderr.decode())
                self.assertNotIn(b'"isError":true', r.stdout, example)
            for made in ["song/Song.brakel", "song/Audio Files/drums.wav", "song/Backups", "mix.wav",
                         "script-mix.wav", "scripted/Scripted.brakel"]:
                self.assertTrue(os.path.exists(os.path.join(tmp, made)), made)

    def test_failure_is_one_line_and_status_1(self):
        (example,) = [b for b in blocks("sh") if "exit status" in b]
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(CLI)) + os.pathsep + os.environ["PATH"])
            r = subprocess.run(["bash", "-c", example.replace("--in song/Song.brakel ", "")], cwd=tmp, env=env,
                               capture_output=True, timeout=60)
        self.assertEqual(r.stdout, b"exit status 1\n")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertTrue(r.stderr.startswith(b"halvorin-cli: track.rename: "), r.stderr)

    def test_client_configuration_names_the_server(self):
        (config,) = blocks("json")
        server = json.loads(config)["mcpServers"]["halvorin"]
        self.assertEqual((server["command"], server["args"]), ("halvorin-cli", ["mcp"]))
