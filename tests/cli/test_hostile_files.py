"""Files nobody here made: links, FIFOs and devices where halvorin-cli reads or writes, and saves killed
part-way. Nothing hangs, nothing is written through a link or over a device, and a killed save leaves the
old session or the new one, never a damaged one."""
import json
import os
import random
import signal
import stat
import subprocess
import time

from clitest import CLI, CliTest, run
from test_session_files import SESSION_TEMPLATE


def tone(path, seconds=0.1, channels=1):
    subprocess.run(["sox", "-n", "-r", "48000", "-c", str(channels), "-b", "16", path, "synth", str(seconds),
                    "sine", "440", "vol", "0.5"], check=True)


class HostileFileTest(CliTest):
    def make_device(self, name):
        """A null device in the test's own folder, or None where making devices is not allowed."""
        path = self.path(name)
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            return None
        return path

    def test_convert_keeps_links_and_refuses_fifos_and_devices(self):
        src = self.path("in.wav")
        tone(src)
        real = self.write("real.wav", "old")
        link = self.path("link.wav")
        os.symlink("real.wav", link)
        r = run("convert", src, link)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(link))
        with open(real, "rb") as f:
            self.assertEqual(f.read(4), b"RIFF")

        fifo = self.path("fifo.wav")
        os.mkfifo(fifo)
        targets = [(fifo, stat.S_ISFIFO)]
        device = self.make_device("nul")
        if device:
            targets.append((device, stat.S_ISCHR))
        for target, kind in targets:
            with self.subTest(target=target):
                r = run("convert", src, target, timeout=60)
                self.assertFails(r, f"{target}: not a regular file")
                self.assertTrue(kind(os.lstat(target).st_mode))
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(["in.wav", "real.wav", "link.wav", "fifo.wav"] +
                                                              (["nul"] if device else [])))

    def test_readers_refuse_what_is_not_a_regular_file(self):
        fifo = self.path("fifo.wav")
        os.mkfifo(fifo)
        for path in ["/dev/zero", "/dev/urandom", fifo]:
            with self.subTest(path=path):
                message = f"{path}: not a regular file"
                self.assertFails(run("info", path, timeout=60), message)
                self.assertFails(run("convert", path, self.path("out.wav"), timeout=60), message)
                self.assertFails(run("run", "--in", path, timeout=60), message)
                spec = "file.import_audio=" + json.dumps({"path": path})
                self.assertFails(run("run", "--cmd", spec, timeout=60), "file.import_audio: " + message)
        request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                   "params": {"name": "open_session", "arguments": {"path": "/dev/zero"}}}
        r = run("mcp", stdin=(json.dumps(request) + "\n").encode(), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        reply = json.loads(r.stdout.decode().splitlines()[0])
        self.assertTrue(reply["result"]["isError"])
        self.assertIn("/dev/zero: not a regular file", reply["result"]["content"][0]["text"])

    def test_a_session_whose_sources_are_devices_opens_with_them_missing(self):
        fifo = self.path("fifo.wav")
        os.mkfifo(fifo)
        doc = json.loads(SESSION_TEMPLATE)
        doc["sources"] = [{"id": i + 1, "name": "x", "path": p, "channels": 1, "frames": 4800,
                           "sample_rate": 48000, "format": "Wav", "time_reference": 0, "unsaved": False}
                          for i, p in enumerate(["/dev/zero", "/dev/urandom", fifo])]
        doc["next_id"] = 100
        path = self.write("Song.brakel", json.dumps(doc))
        r = run("info", path, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), "".join(f"warning: missing media: {p}\n"
                                                    for p in ["/dev/zero", "/dev/urandom", fifo]))

    def test_media_cut_short_while_read_give_an_error_never_a_signal(self):
        # Another program shortens a file while it is read: convert, and a bounce of a session reading its
        # media, meet an error (or finish before the cut), never a signal.
        src = self.path("in.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", src,
                        "synth", "30", "sine", "440"], check=True)
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": src}), "--save", self.path("S.brakel"))
        self.assertEqual(r.returncode, 0, r.stderr)
        media = os.path.join(self.tmp, "Audio Files", os.listdir(self.path("Audio Files"))[0])
        with open(src, "rb") as f:
            original = f.read()
        jobs = [["convert", src, self.path("out.wav"), "--bit-depth", "16"],
                ["run", "--in", self.path("S.brakel"), "--bounce", self.path("mix.wav")]]
        for args, victim in zip(jobs, [src, media]):
            for delay in [0.0, 0.01, 0.03, 0.06]:
                with self.subTest(job=args[0], delay=delay):
                    with open(victim, "wb") as f:
                        f.write(original)
                    p = subprocess.Popen([CLI, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    time.sleep(delay)
                    os.truncate(victim, len(original) // 4)
                    _, err = p.communicate(timeout=120)
                    self.assertIn(p.returncode, (0, 1), err)
                    if p.returncode == 1:
                        self.assertEqual(err.decode(), f"halvorin-cli: {victim}: file shrank while it was being read\n")

    def test_mcp_serves_on_after_a_bounce_meets_media_cut_short(self):
        src = self.path("in.wav")
        tone(src, seconds=2, channels=2)
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": src}), "--save", self.path("S.brakel"))
        self.assertEqual(r.returncode, 0, r.stderr)
        media = os.path.join(self.tmp, "Audio Files", os.listdir(self.path("Audio Files"))[0])
        p = subprocess.Popen([CLI, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def tool(id_, name, arguments):
            request = {"jsonrpc": "2.0", "id": id_, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}
            p.stdin.write((json.dumps(request) + "\n").encode())
            p.stdin.flush()
            return json.loads(p.stdout.readline())["result"]

        try:
            self.assertFalse(tool(1, "open_session", {"path": self.path("S.brakel")})["isError"])
            os.truncate(media, 1000)
            cut = tool(2, "bounce_mix", {"path": self.path("mix.wav")})
            self.assertTrue(cut["isError"])
            self.assertIn(f"{media}: file shrank while it was being read", cut["content"][0]["text"])
            self.assertFalse(os.path.exists(self.path("mix.wav")))
            listed = tool(3, "execute", {"command": "track.new"})
            self.assertFalse(listed["isError"], listed)
            p.stdin.close()
            self.assertEqual(p.wait(timeout=60), 0)
        finally:
            p.kill() if p.poll() is None else None
            p.stdout.close()

    def test_two_processes_saving_one_path_both_succeed(self):
        target = self.path("Song.brakel")
        procs = [subprocess.Popen([CLI, "run", "--cmd", "track.new", "--save", target], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for _ in range(4)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(run("info", target).returncode, 0)
        self.assertEqual([n for n in os.listdir(self.tmp) if ".tmp" in n], [])

    def test_killed_saves_leave_the_old_session_or_the_new(self):
        target = self.path("Song.brakel")
        tones = []
        for i in range(4):
            tones.append(self.path(f"tone{i}.wav"))
            tone(tones[-1], seconds=1, channels=2)

        def save_command(i):
            spec = "file.import_audio=" + json.dumps({"path": tones[i % len(tones)]})
            return [CLI, "run", "--in", target, "--cmd", spec, "--save", target]

        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": tones[0]}), "--save", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        started = time.monotonic()
        r = subprocess.run(save_command(1), capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        whole = time.monotonic() - started

        rng = random.Random(12)
        killed = 0
        for i in range(24):
            with open(target, "rb") as f:
                before = f.read()
            proc = subprocess.Popen(save_command(i), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, whole))
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                killed += 1
            proc.wait(timeout=120)
            opened = run("info", target)
            self.assertEqual((opened.returncode, opened.stderr), (0, b""), f"run {i}")
            with open(target, "rb") as f:
                after = f.read()
            if after != before:
                # The new session: one more source than the old one.
                self.assertEqual(len(json.loads(after)["sources"]), len(json.loads(before)["sources"]) + 1)
        self.assertGreater(killed, 0)
