import json
import os
import subprocess

from clitest import CLI, CliTest, run


class RunTest(CliTest):
    def test_nothing_to_do(self):
        for args in [[], ["--start", "1", "--end", "2"]]:
            r = run("run", *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""), args)

    def test_commands_print_id_and_compact_result(self):
        r = run("run", "--cmd", "engine.history", "--cmd", 'engine.commands={"filter": "engine.hist"}')
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith("engine.history: {"), lines[0])
        self.assertNotIn(" ", lines[0][len("engine.history: "):])
        self.assertTrue(lines[1].startswith('engine.commands: [{"disabled_reason":null,"enabled":true,'
                                            '"id":"engine.history"'), lines[1])

    def test_a_failing_command_stops_the_run(self):
        save = self.path("s.brakel")
        r = run("run", "--cmd", "engine.history", "--cmd", "no.such", "--cmd", "engine.history",
                "--save", save, "--inspect")
        self.assertFails(r, "no.such: unknown command `no.such`")
        self.assertEqual(len(r.stdout.decode().splitlines()), 1)
        self.assertTrue(r.stdout.startswith(b"engine.history: "))
        self.assertFalse(os.path.exists(save))

    def test_bad_json_in_a_spec(self):
        r = run("run", "--cmd", 'x={"a":', "--cmd", "engine.history")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode()
        self.assertTrue(err.startswith('halvorin-cli: x: bad JSON: '), err)
        self.assertRegex(err, r" at line 1 column \d+\n$")
        # The id ends at the first "=": the rest is the parameters text.
        r = run("run", "--cmd", "a=b=c")
        self.assertTrue(r.stderr.decode().startswith("halvorin-cli: a: bad JSON: "), r.stderr)

    def test_inspect_prints_the_summary_as_pretty_json(self):
        r = run("run", "--inspect")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        report = json.loads(text)
        self.assertIn("tracks", report)
        self.assertEqual(text, json.dumps(report, indent=2, sort_keys=True, ensure_ascii=False) + "\n")

    def test_failing_bounce_skips_save_and_report(self):
        save = self.path("s.brakel")
        # A folder cannot be bounced to, whatever the session holds.
        r = run("run", "--bounce", self.tmp, "--start", "0", "--save", save, "--inspect")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"halvorin-cli: "))
        self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(save))

    def test_unopenable_session_fails(self):
        r = run("run", "--in", self.path("none.brakel"), "--demo", "--cmd", "engine.history")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"halvorin-cli: "))
        self.assertEqual(r.stdout, b"")

    def test_closed_standard_output_does_not_change_the_status(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            p = subprocess.run([CLI, "run", "--cmd", "engine.history", "--cmd", "engine.history", "--inspect"],
                               stdout=write_end, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
