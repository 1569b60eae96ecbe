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
        self.assertEqual(r.stderr.decode(), "".join(f"warning: missing media: {p}: not a regular file\n"
                                                    for p in ["/dev/zero", "/dev/urandom", fifo]))

    def test_media_cut_short_while_read_give_an_error_never_a_signal(self):
        # Another program shortens a file while it is read: convert, and a bounce of a session reading its
        # media, meet an error (or finish before the cut), never a signal. To the session the medium is no
        # longer the one it opened.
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
        whys = ["file shrank while it was being read", "changed on disk since the session was opened"]
        for args, victim, why in zip(jobs, [src, media], whys):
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
                        self.assertEqual(err.decode(), f"halvorin-cli: {victim}: {why}\n")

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
            self.assertIn(f"{media}: changed on disk since the session was opened", cut["content"][0]["text"])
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

    def test_killed_saves_into_a_new_folder_leave_its_media_whole_or_none(self):
        # A save into a folder of its own makes "Audio Files" beside it and names it only once every file
        # in it is on the disk: killed at any point, the folder holds no "Audio Files" or a whole one, and
        # the next save there leaves nothing of the killed one behind.
        media = []
        for i in range(40):
            media.append(self.path(f"m{i}.wav"))
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", media[-1], "synth", "0.05",
                            "whitenoise"], check=True)
        spec = "file.import_audio=" + json.dumps({"paths": media})

        def save_command(folder):
            return [CLI, "run", "--cmd", spec, "--save", os.path.join(folder, "S.brakel")]

        def files(folder):
            audio = os.path.join(folder, "Audio Files")
            out = {}
            for name in os.listdir(audio):
                with open(os.path.join(audio, name), "rb") as f:
                    out[name] = f.read()
            return out

        reference = self.path("reference")
        started = time.monotonic()
        subprocess.run(save_command(reference), check=True, capture_output=True, timeout=120)
        whole = time.monotonic() - started
        expected = files(reference)
        self.assertEqual(len(expected), len(media))

        rng = random.Random(5)
        killed = 0
        for i in range(12):
            folder = self.path(f"saved{i}")
            proc = subprocess.Popen(save_command(folder), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, whole))
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                killed += 1
            proc.wait(timeout=120)
            if os.path.isdir(os.path.join(folder, "Audio Files")):
                self.assertEqual(files(folder), expected, f"run {i}")
            r = subprocess.run(save_command(folder), capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(files(folder), expected, f"run {i}, saved again")
            self.assertEqual(sorted(os.listdir(folder)), ["Audio Files", "S.brakel"], f"run {i}")
        self.assertGreater(killed, 0)


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class ChosenNamesTest(CliTest):
    """Names the program picks itself inside a user's folder: backups, stems, clip group audio."""

    def victim(self, name="victim.txt"):
        return self.write(name, "precious")

    def assertUntouched(self, path):
        with open(path) as f:
            self.assertEqual(f.read(), "precious")

    def save(self, target, *cmds):
        args = ["run", "--in", target] if os.path.exists(target) else ["run"]
        for c in cmds:
            args += ["--cmd", c]
        r = run(*args, "--save", target)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_backups_never_follow_planted_links(self):
        target = self.path("s.brakel")
        self.save(target, "track.new")
        with open(target) as f:
            previous = f.read()
        victim = self.victim()
        os.makedirs(self.path("Backups"))
        top = self.path("Backups/s backup 4294967295.brakel")
        os.symlink(victim, top)
        self.save(target, "track.new")
        self.assertUntouched(victim)
        self.assertFalse(os.path.islink(top))
        with open(top) as f:
            self.assertEqual(f.read(), previous)

    def test_a_backups_link_or_file_is_refused_and_nothing_outside_is_deleted(self):
        target = self.path("s.brakel")
        self.save(target, "track.new")
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        for n in range(1, 13):
            self.write(f"elsewhere/s backup {n}.brakel", "precious")
        for kind in ["link", "file"]:
            with self.subTest(kind=kind):
                if kind == "link":
                    os.symlink("elsewhere", self.path("Backups"))
                else:
                    self.write("Backups", "precious")
                self.save(target, "track.new")
                self.assertEqual(len(os.listdir(elsewhere)), 12)
                for name in os.listdir(elsewhere):
                    self.assertUntouched(os.path.join(elsewhere, name))
                if kind == "file":
                    self.assertUntouched(self.path("Backups"))
                os.remove(self.path("Backups"))

    def test_the_newest_ten_backups_survive_when_numbers_run_out(self):
        target = self.path("s.brakel")
        self.save(target, "track.new")
        os.makedirs(self.path("Backups"))
        top = 4294967295
        for n in [3, top - 20, top - 1, top]:
            self.write(f"Backups/s backup {n}.brakel", str(n))
        for i in range(3):
            self.save(target, "track.new")
        names = sorted(os.listdir(self.path("Backups")))
        # The four planted backups and three new ones are seven: all stay, the newest at the top number.
        self.assertEqual(len(names), 7, names)
        contents = {}
        for name in names:
            with open(self.path("Backups/" + name)) as f:
                contents[int(name[len("s backup "):-len(".brakel")])] = f.read()
        ordered = [contents[k] for k in sorted(contents)]
        self.assertEqual(ordered[:4], ["3", str(top - 20), str(top - 1), str(top)])
        self.assertEqual(max(contents), top)
        # Ten more saves: only the newest ten are kept, the planted ones gone.
        for i in range(10):
            self.save(target, "track.new")
        names = os.listdir(self.path("Backups"))
        self.assertEqual(len(names), 10, names)
        with open(self.path(f"Backups/s backup {top}.brakel")) as f:
            newest = json.load(f)
        with open(target) as f:
            self.assertEqual(len(json.load(f)["tracks"]), len(newest["tracks"]) + 1)

    def test_stems_and_clip_group_audio_replace_planted_links(self):
        victim = self.victim()
        tone(self.path("t.wav"))
        stems = self.path("stems")
        group = self.path("g")
        cmds = ["--cmd", "file.import_audio=" + json.dumps({"path": self.path("t.wav")}),
                "--cmd", "file.bounce_stems=" + json.dumps({"dir": stems}),
                "--cmd", "edit.select_all",
                "--cmd", "file.export_clip_groups=" + json.dumps({"path": group})]
        r = run("run", *cmds)
        self.assertEqual(r.returncode, 0, r.stderr)
        chosen = [os.path.join(stems, n) for n in os.listdir(stems)]
        chosen += [os.path.join(self.path("g Audio"), n) for n in os.listdir(self.path("g Audio"))]
        self.assertEqual(len(chosen), 2, chosen)
        for path in chosen:
            os.remove(path)
            os.symlink(victim, path)
        r = run("run", *cmds)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertUntouched(victim)
        for path in chosen:
            self.assertFalse(os.path.islink(path), path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(4), b"RIFF")


class TemporariesTest(CliTest):
    def temps(self):
        return sorted(n for n in os.listdir(self.tmp) if ".tmp-" in n)

    def test_the_next_write_removes_dead_writers_temporaries_only(self):
        import fcntl
        dead = [".mix.wav.tmp-Abcdefghijk1", "s.brakel.tmp-Abcdefghijk2"]
        live = [".mix.wav.tmp-Abcdefghijk3", "s.brakel.tmp-Abcdefghijk4"]
        held = []
        for name in dead + live:
            self.write(name, "partial")
        for name in live:
            f = open(self.path(name), "rb")
            fcntl.flock(f, fcntl.LOCK_EX)
            held.append(f)
        try:
            r = run("run", "--bounce", self.path("mix.wav"), "--save", self.path("s.brakel"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.temps(), sorted(live))
        finally:
            for f in held:
                f.close()

    def test_killed_bounces_leave_nothing_once_the_next_one_is_done(self):
        target = self.path("mix.wav")
        args = [CLI, "run", "--bounce", target, "--end", "30"]
        started = time.monotonic()
        subprocess.run(args, check=True, capture_output=True, timeout=300)
        whole = time.monotonic() - started
        rng = random.Random(3)
        for i in range(4):
            proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(whole * 0.5, whole))
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=120)
        subprocess.run(args, check=True, capture_output=True, timeout=300)
        self.assertEqual(self.temps(), [])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["mix.wav"])


class UnsafePathsTest(CliTest):
    def test_a_nul_in_any_path_is_refused(self):
        notes = self.write("notes.txt", "precious")
        nul = notes + "\u0000.wav"
        for cmd in ["file.bounce_mix", "session.save", "file.export_midi", "file.bounce_stems",
                    "track.save_preset"]:
            key = "dir" if cmd == "file.bounce_stems" else "path"
            with self.subTest(cmd=cmd):
                r = run("run", "--demo", "--cmd", cmd + "=" + json.dumps({key: nul, "tracks": [1]}))
                self.assertFails(r, f"{cmd}: bad parameters for `{cmd}`: `{key}` contains a NUL character")
        for tool in ["bounce_mix", "save_session", "open_session"]:
            with self.subTest(tool=tool):
                request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": tool, "arguments": {"path": nul}}}
                r = run("mcp", "--demo", stdin=(json.dumps(request) + "\n").encode())
                self.assertEqual(r.returncode, 0, r.stderr)
                reply = json.loads(r.stdout.decode().splitlines()[0])
                self.assertTrue(reply["result"]["isError"])
                self.assertIn("`path` contains a NUL character", reply["result"]["content"][0]["text"])
        self.assertEqual(os.listdir(self.tmp), ["notes.txt"])
        with open(notes) as f:
            self.assertEqual(f.read(), "precious")

    def test_sessions_are_never_saved_to_devices_folders_or_nothing(self):
        device = HostileFileTest.make_device(self, "nul")
        cases = [("", "empty path"), (self.tmp + "/", f"{self.tmp}/: Is a directory (os error 21)")]
        if device:
            cases.append((device, f"{device}: not a regular file"))
        for path, message in cases:
            for cmd in ["session.save_as", "session.save_copy", "session.save_template"]:
                with self.subTest(path=path, cmd=cmd):
                    r = run("run", "--demo", "--cmd", cmd + "=" + json.dumps({"path": path, "replace": True}))
                    self.assertFails(r, f"{cmd}: {message}")
            with self.subTest(path=path, save=True):
                self.assertFails(run("run", "--demo", "--save", path), message)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["nul"] if device else [])
        # A folder named plainly still gives the session file beside it.
        os.mkdir(os.path.join(self.tmp, "Song"))
        r = run("run", "--demo", "--save", os.path.join(self.tmp, "Song"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.tmp, "Song.brakel")))

    def test_standard_output_on_a_pipe_is_not_a_regular_file(self):
        r = run("run", "--demo", "--bounce", "/dev/stdout", "--end", "1")
        self.assertFails(r, "/dev/stdout: not a regular file")


class PermissionsTest(CliTest):
    """As an ordinary user in a child process: what the user may not write stays as it was; what is
    replaced keeps its protection."""

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        os.chown(self.tmp, 65534, 65534)

    def as_nobody(self, *args):
        return subprocess.run(NOBODY + [CLI, *args], capture_output=True, timeout=120)

    def test_protected_files_are_refused_and_replaced_ones_keep_their_mode(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        names = {"mix.wav": ["--bounce"], "s.brakel": ["--save"], "m.mid": None}
        for name in names:
            path = self.write(name, "protected")
            os.chown(path, 65534, 65534)
            os.chmod(path, 0o444)
        midi = "file.export_midi=" + json.dumps({"path": self.path("m.mid")})
        attempts = [("mix.wav", ["run", "--demo", "--end", "1", "--bounce", self.path("mix.wav")]),
                    ("s.brakel", ["run", "--demo", "--save", self.path("s.brakel")]),
                    ("m.mid", ["run", "--demo", "--cmd", midi])]
        for name, args in attempts:
            with self.subTest(name=name):
                r = self.as_nobody(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("Permission denied (os error 13)", r.stderr.decode())
                with open(self.path(name)) as f:
                    self.assertEqual(f.read(), "protected")
        # Writable, but private: the new file keeps the mode.
        os.chmod(self.path("mix.wav"), 0o600)
        r = self.as_nobody("run", "--demo", "--end", "1", "--bounce", self.path("mix.wav"))
        self.assertEqual(r.returncode, 0, r.stderr)
        st = os.stat(self.path("mix.wav"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 65534))
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(names))

    def test_root_replacing_another_users_file_keeps_its_owner_and_group(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        path = self.write("mix.wav", "theirs")
        os.chown(path, 65534, 65534)
        os.chmod(path, 0o640)
        r = run("run", "--demo", "--end", "1", "--bounce", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        st = os.stat(path)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 65534, 0o640))
