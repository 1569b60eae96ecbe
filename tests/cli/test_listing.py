import json
import os
import resource
import signal
import subprocess
from collections import OrderedDict

from clitest import CLI, CliTest, commands, run


def listing_line(info):
    def pad(text, width):
        return text + " " * max(0, width - len(text))
    return f"{pad(info['id'], 36)} {pad(info['label'], 34)} {' > '.join(info['menu'])}"


def matches(info, filter_text):
    return filter_text in info["id"] or filter_text.lower() in info["label"].lower()


class CommandsTest(CliTest):
    def test_every_command_in_registry_order(self):
        infos = commands()
        r = run("commands")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(), "".join(listing_line(i) + "\n" for i in infos))

    def test_filters(self):
        infos = commands()
        # Ids match with their own case, labels regardless of case.
        for f in ["track.", "inspect", "HISTORY", "Engine.", "ZZZ-NOTHING"]:
            r = run("commands", f)
            self.assertEqual(r.returncode, 0)
            expected = [listing_line(i) for i in infos if matches(i, f)]
            self.assertEqual(r.stdout.decode().splitlines(), expected, f)
        self.assertEqual(run("commands", "ZZZ-NOTHING").stdout, b"")


class DescribeTest(CliTest):
    def test_describe_prints_the_record_in_declaration_order(self):
        infos = commands()
        disabled = [i for i in infos if not i["enabled"]]
        for info in [infos[0]] + disabled[:1]:
            r = run("describe", info["id"])
            self.assertEqual(r.returncode, 0, r.stderr)
            ordered = OrderedDict((k, info[k]) for k in
                                  ["id", "label", "menu", "shortcut", "params", "enabled", "disabled_reason"])
            self.assertEqual(r.stdout.decode(), json.dumps(ordered, indent=2, ensure_ascii=False) + "\n")
        if disabled:
            self.assertIsNotNone(disabled[0]["disabled_reason"])

    def test_describe_failures(self):
        self.assertFails(run("describe"), "describe ID")
        self.assertFails(run("describe", "ENGINE.HISTORY"), "unknown command `ENGINE.HISTORY`")


class ParityTest(CliTest):
    def test_report_and_written_file_hold_the_same_text(self):
        printed = run("parity")
        self.assertEqual(printed.returncode, 0)
        text = printed.stdout.decode()
        self.assertTrue(text.endswith("\n\n"))
        target = self.path("PARITY.md")
        written = run("parity", "--write", target)
        self.assertEqual(written.returncode, 0, written.stderr)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read() + "\n", text)
        self.assertEqual(os.listdir(self.tmp), ["PARITY.md"])

        r = run("run", "--cmd", "engine.parity")
        report = json.loads(r.stdout.decode()[len("engine.parity: "):])
        percent = json.dumps(report["percent"])
        self.assertEqual(written.stdout.decode(),
                         f"wrote {target}: {percent}% ({report['implemented']}/{report['total']})\n")
        lines = text.splitlines()
        self.assertEqual(lines[:2], ["# Parity report", ""])
        self.assertEqual(lines[4], "UI-layer commands (windows, DuzuzEvavu) are counted by the app's own report "
                                   "(`engine.parity` over the control channel).")
        self.assertIn(f"**Menu items implemented by the engine: {report['implemented']} / {report['total']} "
                      f"({percent}%)**", lines)
        head = lines.index("| Menu | Implemented | Total |")
        self.assertEqual(lines[head + 1], "|---|---:|---:|")
        rows = [f"| {m['menu']} | {m['implemented']} | {m['total']} |" for m in report["per_menu"]]
        self.assertEqual(lines[head + 2:head + 2 + len(rows)], rows)
        tail = lines[head + 2 + len(rows):]
        self.assertEqual(tail[:3], ["", "## Not yet implemented", ""])
        self.assertEqual(tail[3:], [f"- {m}" for m in report["missing"]] + [""])

    def test_write_replaces_and_failures_keep_the_old_file(self):
        target = self.write("PARITY.md", "old\n")
        self.assertEqual(run("parity", "--write", target).returncode, 0)
        with open(target) as f:
            self.assertTrue(f.read().startswith("# Parity report\n"))
        bad = os.path.join(self.tmp, "missing", "PARITY.md")
        self.assertFails(run("parity", "--write", bad), f"{bad}: No such file or directory (os error 2)")
        # `--write` without a path is a usage error: nothing is printed or written.
        r = run("parity", "--write")
        self.assertEqual((r.returncode, r.stdout), (2, b""))

    def test_failed_write_leaves_the_previous_report(self):
        # A file size limit makes the write fail part-way; the previous report must survive whole.
        target = self.write("PARITY.md", "previous\n")

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

        r = subprocess.run([CLI, "parity", "--write", target], capture_output=True, timeout=60,
                           preexec_fn=limit_file_size)
        self.assertFails(r, f"{target}: File too large (os error 27)")
        with open(target) as f:
            self.assertEqual(f.read(), "previous\n")
        self.assertEqual(os.listdir(self.tmp), ["PARITY.md"])
