import os
import subprocess

from clitest import CLI, CliTest, run


class ScriptTest(CliTest):
    def test_usage_and_unreadable_files(self):
        self.assertFails(run("script"), "script FILE")
        missing = self.path("none.txt")
        self.assertFails(run("script", missing), f"{missing}: No such file or directory (os error 2)")
        # Invalid UTF-8 is refused before any command runs and before `--in` is opened.
        bad = self.write("bad.txt", b"engine.history\n\xff\xfe\n")
        r = run("script", bad, "--in", self.path("none.brakel"))
        self.assertFails(r, f"{bad}: stream did not contain valid UTF-8")
        self.assertEqual(r.stdout, b"")

    def test_comments_blank_lines_and_line_endings(self):
        body = ("# a comment\n"
                "\n"
                "   # indented comment\n"
                "engine.history\n"
                'engine.commands\t{"filter": "engine.hist"}\n'
                "\u00a0engine.history  ")
        expected = None
        for text in [body, body.replace("\n", "\r\n")]:
            r = run("script", self.write("s.txt", text))
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            lines = r.stdout.decode().splitlines()
            self.assertEqual([l.split(":")[0] for l in lines], ["engine.history", "engine.commands", "engine.history"])
            self.assertIn('"id":"engine.history"', lines[1])
            expected = expected or r.stdout
            self.assertEqual(r.stdout, expected)

    def test_empty_scripts_run_nothing(self):
        for text in ["", "\n\n", "# only\n  # comments\r\n"]:
            r = run("script", self.write("s.txt", text))
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""), text)

    def test_failing_command_reports_its_line(self):
        path = self.write("s.txt", "# first\n\nno.such {}\nengine.history\n")
        r = run("script", path)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), f"{path}:3: no.such: unknown command `no.such`\n")
        self.assertEqual(r.stdout, b"")

    def test_keep_going(self):
        path = self.write("s.txt", "no.such\nengine.history\nother.none {}\n")
        r = run("script", path, "--keep-going")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode(), f"{path}:1: no.such: unknown command `no.such`\n"
                                            f"{path}:3: other.none: unknown command `other.none`\n")
        self.assertTrue(r.stdout.startswith(b"engine.history: "))

    def test_bad_json_stops_even_when_keeping_going(self):
        cases = [
            ("engine.history {} x\nengine.history\n", 1, 0),
            ("engine.history\nengine.commands {\n\"filter\": 1}\nengine.history\n", 2, 1),
            ("\n\nengine.history #not a comment\n", 3, 0),
        ]
        for text, line, ran in cases:
            path = self.write("s.txt", text)
            r = run("script", path, "--keep-going", "--inspect")
            self.assertEqual(r.returncode, 1, text)
            err = r.stderr.decode()
            self.assertTrue(err.startswith(f"halvorin-cli: {path}:{line}: bad JSON: "), err)
            self.assertRegex(err, r" at line 1 column \d+\n$")
            self.assertEqual(r.stdout.count(b"engine.history: "), ran, text)

    def test_scripts_come_from_pipes_too(self):
        text = b"track.new\ntrack.new {\"name\": \"Lead\"}\n"
        for path in ["-", "/dev/stdin"]:
            with self.subTest(path=path):
                r = run("script", path, stdin=text)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(r.stdout.splitlines()), 2)
        # `script <(...)`: a pipe handed over under a /dev/fd name.
        read_end, write_end = os.pipe()
        with os.fdopen(write_end, "wb") as w:
            w.write(text)
        try:
            r = subprocess.run([CLI, "script", f"/dev/fd/{read_end}"], pass_fds=[read_end], capture_output=True,
                               timeout=120)
        finally:
            os.close(read_end)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 2)
        # Devices are still no scripts.
        self.assertFails(run("script", "/dev/zero", timeout=60), "/dev/zero: not a regular file")

    def test_size_limit_and_long_lines(self):
        huge = self.path("huge.txt")
        with open(huge, "wb") as f:
            f.truncate((1 << 30) + 1)
        self.assertFails(run("script", huge), f"{huge}: file is larger than 1073741824 bytes")
        line = "x" * 1_000_000
        r = run("script", "-", stdin=(line + "\n").encode())
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertLess(len(err), 400, err[:400])
        self.assertTrue(err.startswith("-:1: " + "x" * 100 + "\u2026: unknown command `" + "x" * 100 + "\u2026`"), err[:400])
