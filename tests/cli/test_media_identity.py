"""What was opened is what plays: media changed on disk after a session opened them, sessions of many media
under a low limit on open files, missing media and why, and saves that must write nothing."""
import json
import os
import resource
import shutil
import struct
import subprocess
import tempfile
import wave

from clitest import CLI, CliTest, run

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def noise_wav(path, frames, seed, channels=1):
    """A 16-bit WAV of pseudo-random samples (a step in every sample: any mixture shows)."""
    state = seed * 2654435761 % 2**32 or 1
    samples = []
    for _ in range(frames * channels):
        state = (state * 1103515245 + 12345) % 2**31
        samples.append((state >> 8) % 60000 - 30000)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def zero_in_place(path, at, n):
    """Writes n zero bytes over the file at `path` from byte `at`, keeping its size, inode and times (an editor
    that keeps the time, `rsync --inplace -t`)."""
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(bytes(n))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def with_sources(path, names, clip_frames):
    """Rewrites the session at `path`, made by the program with one imported medium on one track, to play
    the files `names` of its "Audio Files" in turn, clip_frames apiece, as media kept in their files."""
    with open(path) as f:
        doc = json.load(f)
    source = doc["sources"][0]
    # The fingerprint the save took belongs to the file it wrote, not to the files named here.
    source.pop("fingerprint", None)
    found = []

    def find_clips(node):
        if isinstance(node, dict):
            for value in node.values():
                find_clips(value)
        elif isinstance(node, list):
            if node and isinstance(node[0], dict) and "content" in node[0]:
                found.append(node)
            for value in node:
                find_clips(value)
    find_clips(doc["tracks"])
    clip = found[0][0]

    def repoint(node, old, new):
        if isinstance(node, dict):
            return {k: (new if k == "source" and v == old else repoint(v, old, new)) for k, v in node.items()}
        return node
    next_id = doc["next_id"]
    sources, clips = [], []
    for i, name in enumerate(names):
        sources.append(dict(source, id=next_id, name=os.path.splitext(name)[0], path="Audio Files/" + name,
                            frames=clip_frames, unsaved=False))
        clips.append(dict(clip, id=next_id + 1, name=f"c{i}", start=i * clip_frames, length=clip_frames,
                          content=repoint(clip["content"], source["id"], next_id)))
        next_id += 2
    found[0][:] = clips
    doc["sources"] = sources
    doc["next_id"] = next_id
    with open(path, "w") as f:
        json.dump(doc, f)


class MediaIdentityTest(CliTest):
    def make_session(self, folder, names, clip_frames):
        """folder/s.brakel playing folder/Audio Files/{name} for each name in turn; the first must exist."""
        medium = self.path(f"{folder}/Audio Files/{names[0]}")
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": medium}), "--save",
                self.path("template/s.brakel"))
        self.assertEqual(r.returncode, 0, r.stderr)
        path = self.path(f"{folder}/s.brakel")
        shutil.move(self.path("template/s.brakel"), path)
        shutil.rmtree(self.path("template"))
        with_sources(path, names, clip_frames)
        return path

    def mcp(self, env=None, preexec_fn=None, stderr=None):
        p = subprocess.Popen([CLI, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                             preexec_fn=preexec_fn, stderr=stderr)
        self.addCleanup(lambda: (p.kill() if p.poll() is None else None, p.stdout.close()))
        ids = iter(range(1, 1000))

        def tool(name, arguments):
            request = {"jsonrpc": "2.0", "id": next(ids), "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}
            p.stdin.write((json.dumps(request) + "\n").encode())
            p.stdin.flush()
            return json.loads(p.stdout.readline())["result"]
        return p, tool

    def test_a_medium_written_over_in_place_fails_the_bounce_and_the_save_as_and_both_write_nothing(self):
        os.makedirs(self.path("p/Audio Files"))
        media = self.path("p/Audio Files/t.wav")
        noise_wav(media, 6 * 48000, 5)
        subprocess.run(["touch", "-d", "2001-01-01", media], check=True)
        self.make_session("p", ["t.wav"], 6 * 48000)

        p, tool = self.mcp()
        self.assertFalse(tool("open_session", {"path": self.path("p/s.brakel")})["isError"])
        # A first bounce fills the renderer's windows with the audio as opened.
        self.assertFalse(tool("bounce_mix", {"path": self.path("first.wav")})["isError"])
        subprocess.run(["dd", "if=/dev/zero", "of=" + media, "bs=1024", "seek=100", "count=400", "conv=notrunc"],
                       check=True, capture_output=True)
        why = f"{media}: changed on disk since the session was opened"
        bounced = tool("bounce_mix", {"path": self.path("mix.wav")})
        self.assertTrue(bounced["isError"])
        self.assertIn(why, bounced["content"][0]["text"])
        self.assertFalse(os.path.exists(self.path("mix.wav")))
        # The save writes what it can and names the medium it cannot.
        saved = tool("save_session", {"path": self.path("q/s.brakel")})
        self.assertFalse(saved["isError"])
        self.assertIn(why, saved["content"][0]["text"])
        self.assertFalse(os.path.exists(self.path("q/Audio Files")))
        # Opened again, the session takes the new content.
        self.assertFalse(tool("open_session", {"path": self.path("p/s.brakel")})["isError"])
        self.assertFalse(tool("bounce_mix", {"path": self.path("mix.wav")})["isError"])
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_after_save_as_the_old_folder_can_go(self):
        os.makedirs(self.path("A/Audio Files"))
        noise_wav(self.path("A/Audio Files/n.wav"), 2 * 48000, 3, channels=2)
        self.make_session("A", ["n.wav"], 2 * 48000)
        p, tool = self.mcp()
        self.assertFalse(tool("open_session", {"path": self.path("A/s.brakel")})["isError"])
        self.assertFalse(tool("bounce_mix", {"path": self.path("before.wav"), "bit_depth": "32f"})["isError"])
        self.assertFalse(tool("execute", {"command": "session.save_as",
                                          "params": {"path": self.path("B/b.brakel")}})["isError"])
        shutil.rmtree(self.path("A"))
        bounced = tool("bounce_mix", {"path": self.path("after.wav"), "bit_depth": "32f"})
        self.assertFalse(bounced["isError"], bounced)
        with open(self.path("before.wav"), "rb") as a, open(self.path("after.wav"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        saved = tool("execute", {"command": "session.save_as", "params": {"path": self.path("C/c.brakel")}})
        self.assertFalse(saved["isError"], saved)
        health = tool("execute", {"command": "session.audio_health"})
        self.assertIn('"healthy":true', health["content"][0]["text"].replace(" ", ""))
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_a_medium_gone_does_not_block_the_save_and_is_named_on_standard_error(self):
        os.makedirs(self.path("p/Audio Files"))
        for name, seed in (("Kick.wav", 1), ("Snare.wav", 2)):
            noise_wav(self.path("p/Audio Files/" + name), 48000, seed)
        path = self.make_session("p", ["Kick.wav", "Snare.wav"], 48000)
        with open(path) as f:
            tracks = len(json.load(f)["tracks"])
        os.rename(self.path("p/Audio Files/Kick.wav"), self.path("Kick.wav"))
        kick = self.path("p/Audio Files/Kick.wav")
        r = run("run", "--in", path, "--cmd", "track.new", "--save", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        warning = f"warning: missing media: {kick}: No such file or directory (os error 2)"
        self.assertEqual(r.stderr.decode().splitlines(), [warning, warning])  # the open's, then the save's
        self.assertIn('"missing":', r.stdout.decode())
        with open(path) as f:
            doc = json.load(f)
        self.assertEqual(len(doc["tracks"]), tracks + 1)
        self.assertEqual([s["path"] for s in doc["sources"]], ["Audio Files/Kick.wav", "Audio Files/Snare.wav"])

    def test_imported_audio_is_the_audio_as_imported_and_leaves_no_scratch_files(self):
        # A WAV at the session's rate is copied into a scratch file of the process's as the float WAV a save
        # stores, and one at another rate is resampled into one: changes to the originals after the import
        # never reach the session, and the scratch files are gone when the process ends.
        os.makedirs(self.path("tmp"))
        at_rate, other = self.path("in/a.wav"), self.path("in/b.wav")
        os.makedirs(self.path("in"))
        noise_wav(at_rate, 3 * 48000, 7, channels=2)
        noise_wav(other, 2 * 48000, 8)
        subprocess.run(["sox", other, "-r", "44100", self.path("in/b44.wav")], check=True, capture_output=True)
        subprocess.run(["touch", "-d", "2001-01-01", at_rate], check=True)
        p, tool = self.mcp(env=dict(os.environ, TMPDIR=self.path("tmp")))
        imported = tool("execute", {"command": "file.import_audio",
                                    "params": {"paths": [at_rate, self.path("in/b44.wav")]}})
        self.assertFalse(imported["isError"], imported)
        self.assertEqual(len(os.listdir(self.path("tmp"))), 1)
        self.assertFalse(tool("save_session", {"path": self.path("s1/s.brakel")})["isError"])
        self.assertEqual(sorted(os.listdir(self.path("s1/Audio Files"))), ["a.wav", "b44.wav"])

        p2, tool2 = self.mcp(env=dict(os.environ, TMPDIR=self.path("tmp")))
        self.assertFalse(tool2("execute", {"command": "file.import_audio", "params": {"path": at_rate}})["isError"])
        subprocess.run(["dd", "if=/dev/zero", "of=" + at_rate, "bs=1024", "seek=100", "count=100", "conv=notrunc"],
                       check=True, capture_output=True)
        self.assertFalse(tool2("save_session", {"path": self.path("s2/s.brakel")})["isError"])
        with open(self.path("s1/Audio Files/a.wav"), "rb") as a, open(self.path("s2/Audio Files/a.wav"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        for process in (p, p2):
            process.stdin.close()
            self.assertEqual(process.wait(timeout=60), 0)
        self.assertEqual(os.listdir(self.path("tmp")), [])

        # A process killed holding resampled audio leaves its folder; the next one to make its own, once the
        # folder's lock has been free a while, takes it away, and leaves a live process's alone.
        env = dict(os.environ, TMPDIR=self.path("tmp"))
        resample = {"command": "file.import_audio", "params": {"path": self.path("in/b44.wav")}}
        killed, tool3 = self.mcp(env=env)
        self.assertFalse(tool3("execute", resample)["isError"])
        [left] = os.listdir(self.path("tmp"))
        killed.kill()
        killed.wait(timeout=60)
        live, tool4 = self.mcp(env=env)
        self.assertFalse(tool4("execute", resample)["isError"])
        self.assertEqual(len(os.listdir(self.path("tmp"))), 2)  # the lock was taken just now
        os.utime(os.path.join(self.path("tmp"), left, ".owner"), (0, 0))
        [live_folder] = [f for f in os.listdir(self.path("tmp")) if f != left]
        os.utime(os.path.join(self.path("tmp"), live_folder, ".owner"), (0, 0))
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.path("in/b44.wav")}), env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(self.path("tmp")), [live_folder])
        live.stdin.close()
        self.assertEqual(live.wait(timeout=60), 0)
        self.assertEqual(os.listdir(self.path("tmp")), [])

    def test_scratch_copies_go_when_neither_the_session_its_history_nor_the_clipboard_refers_to_them(self):
        # A long server that imports, undoes, opens and starts anew keeps only what it still plays.
        os.makedirs(self.path("tmp"))
        os.makedirs(self.path("in"))
        at_rate, other = self.path("in/a.wav"), self.path("in/b.wav")
        noise_wav(at_rate, 48000, 3, channels=2)
        noise_wav(other, 48000, 4)
        subprocess.run(["sox", other, "-r", "44100", self.path("in/b44.wav")], check=True, capture_output=True)
        self.assertEqual(run("run", "--cmd", "file.import_audio=" + json.dumps({"path": at_rate}), "--save",
                             self.path("s/s.brakel")).returncode, 0)
        p, tool = self.mcp(env=dict(os.environ, TMPDIR=self.path("tmp")))

        def execute(command, params=None):
            r = tool("execute", {"command": command, "params": params or {}})
            self.assertFalse(r["isError"], r)

        def scratch_files():
            return [name for folder in os.listdir(self.path("tmp"))
                    for name in os.listdir(os.path.join(self.path("tmp"), folder)) if not name.startswith(".")]
        for i in range(12):
            execute("file.import_audio", {"paths": [at_rate, self.path("in/b44.wav")]})
            self.assertEqual(len(scratch_files()), 2)
            if i % 3 == 0:
                execute("edit.undo")
                execute("session.new")
            elif i % 3 == 1:
                self.assertFalse(tool("open_session", {"path": self.path("s/s.brakel")})["isError"])
            else:
                execute("edit.select_all")
                execute("edit.copy")
                execute("session.new")
                self.assertEqual(len(scratch_files()), 2)  # the clipboard holds them
                execute("file.import_audio", {"path": at_rate})
                execute("edit.select_all")
                execute("edit.copy")
                execute("session.new")
                self.assertEqual(len(scratch_files()), 1)
                self.assertFalse(tool("open_session", {"path": self.path("s/s.brakel")})["isError"])
                execute("edit.select_all")
                execute("edit.copy")
            self.assertEqual(scratch_files(), [])
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(os.listdir(self.path("tmp")), [])

    def test_six_hundred_imports_outlive_their_originals_under_a_limit_of_256_open_files(self):
        # The server holds fewer descriptors than takes: whatever it closes and opens again must still be
        # the session's own audio once the folder the takes came from is gone.
        count, frames = 600, 480
        os.makedirs(self.path("dl"))
        os.makedirs(self.path("same"))
        for i in range(count):
            noise_wav(self.path(f"dl/t{i}.wav"), frames, i + 1)
            noise_wav(self.path(f"same/t{i}.wav"), frames, i + 1)

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        p, tool = self.mcp(preexec_fn=low_limit)
        for first in range(0, count, 100):
            paths = [self.path(f"dl/t{i}.wav") for i in range(first, first + 100)]
            imported = tool("execute", {"command": "file.import_audio", "params": {"paths": paths}})
            self.assertFalse(imported["isError"], imported)
        shutil.rmtree(self.path("dl"))
        saved = tool("save_session", {"path": self.path("proj/s.brakel")})
        self.assertFalse(saved["isError"], saved)
        self.assertEqual(len(os.listdir(self.path("proj/Audio Files"))), count)
        for i in (0, 299, count - 1):
            expected = subprocess.run(["sox", self.path(f"same/t{i}.wav"), "-t", "raw", "-"],
                                      capture_output=True, check=True).stdout
            kept = subprocess.run(["sox", "-D", self.path(f"proj/Audio Files/t{i}.wav"), "-b", "16", "-t", "raw", "-"],
                                  capture_output=True, check=True).stdout
            self.assertEqual(kept, expected)
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_a_bounce_or_export_onto_a_medium_the_session_uses_is_refused_and_writes_nothing(self):
        # The issue as met: the take bounced over, then the session unsaveable anywhere.
        noise_wav(self.path("take.wav"), 48000, 6)
        with open(self.path("take.wav"), "rb") as f:
            take = f.read()
        why = f"{self.path('take.wav')}: the session uses this file as a medium"
        for command in ("file.bounce_mix", "file.export_midi", "file.export_session_text"):
            r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.path("take.wav")}),
                    "--cmd", command + "=" + json.dumps({"path": self.path("take.wav")}),
                    "--save", self.path("s/S.brakel"))
            self.assertEqual(r.returncode, 1, command)
            self.assertIn(why, r.stderr.decode(), command)
            with open(self.path("take.wav"), "rb") as f:
                self.assertEqual(f.read(), take, command)
        # Bounce, import the bounce, bounce to it again: refused, and the session saves with the bounce.
        mix = self.path("mix.wav")
        p, tool = self.mcp()
        self.assertFalse(tool("execute", {"command": "file.import_audio",
                                          "params": {"path": self.path("take.wav")}})["isError"])
        self.assertFalse(tool("bounce_mix", {"path": mix})["isError"])
        self.assertFalse(tool("execute", {"command": "file.import_audio", "params": {"path": mix}})["isError"])
        with open(mix, "rb") as f:
            bounced = f.read()
        again = tool("bounce_mix", {"path": mix})
        self.assertTrue(again["isError"])
        self.assertIn(f"{mix}: the session uses this file as a medium", again["content"][0]["text"])
        with open(mix, "rb") as f:
            self.assertEqual(f.read(), bounced)
        self.assertFalse(tool("save_session", {"path": self.path("t/S.brakel")})["isError"])
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_ten_thousand_media_open_bounce_and_save_under_a_limit_of_1024_open_files(self):
        # Each source is its own file: a process holding one descriptor per source runs out at about a
        # thousand. The clipboard holds the sources of the session it copied from across a revert.
        count, frames = 10_000, 48
        if os.path.isdir("/dev/shm"):
            # Ten thousand media written and flushed one by one: memory, not a disk, keeps this quick.
            shm = tempfile.TemporaryDirectory(dir="/dev/shm")
            self.addCleanup(shm.cleanup)
            self.tmp = shm.name
        os.makedirs(self.path("p/Audio Files"))
        names = [f"m{i}.wav" for i in range(count)]
        for i, name in enumerate(names):
            noise_wav(self.path("p/Audio Files/" + name), frames, i + 1)
        self.make_session("p", names, frames)

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
        r = subprocess.run([CLI, "run", "--in", self.path("p/s.brakel"), "--cmd", "edit.select_all",
                            "--cmd", "edit.copy", "--cmd", "session.revert", "--cmd", "session.audio_health",
                            "--bounce", self.path("mix.wav"), "--save", self.path("q/s.brakel")],
                           capture_output=True, timeout=600, preexec_fn=low_limit)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(r.stderr, b"")
        health = [line for line in r.stdout.decode().splitlines() if line.startswith("session.audio_health: ")]
        self.assertTrue(json.loads(health[0][len("session.audio_health: "):])["healthy"])
        self.assertEqual(len(os.listdir(self.path("q/Audio Files"))), count)
        # The bounce plays every source in turn: its samples are theirs, one after the other.
        length = subprocess.run(["soxi", "-s", self.path("mix.wav")], capture_output=True, check=True).stdout
        self.assertEqual(int(length), count * frames)
        expected = subprocess.run(["sox", self.path("p/Audio Files/m0.wav"), "-t", "raw", "-"],
                                  capture_output=True, check=True).stdout
        first = subprocess.run(["sox", "-D", self.path("q/Audio Files/m0.wav"), "-b", "16", "-t", "raw", "-"],
                               capture_output=True, check=True).stdout
        self.assertEqual(first, expected)

    def test_missing_media_say_why(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        os.chmod(self.tmp, 0o755)
        os.makedirs(self.path("Audio Files"))
        for name in ["locked.wav", "fine.wav"]:
            noise_wav(self.path("Audio Files/" + name), 480, 3)
        os.chmod(self.path("Audio Files/locked.wav"), 0o600)
        os.mkdir(self.path("Audio Files/folder.wav"))
        sources = ["fine.wav", "locked.wav", "gone.wav", "folder.wav"]
        os.makedirs(self.path("p"))
        os.rename(self.path("Audio Files"), self.path("p/Audio Files"))
        self.make_session("p", sources, 480)
        os.chmod(self.path("p"), 0o755)
        r = subprocess.run(NOBODY + [CLI, "info", self.path("p/s.brakel")], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        reasons = ["Permission denied (os error 13)", "No such file or directory (os error 2)",
                   "Is a directory (os error 21)"]
        self.assertEqual(r.stderr.decode(), "".join(
            f"warning: missing media: {self.path('p/Audio Files/' + name)}: {why}\n"
            for name, why in zip(sources[1:], reasons)))

    def test_an_import_of_session_data_names_the_media_it_could_not_load_and_why(self):
        os.makedirs(self.path("p/Audio Files"))
        noise_wav(self.path("p/Audio Files/fine.wav"), 480, 3)
        with open(self.path("p/Audio Files/bad.wav"), "wb") as f:
            f.write(b"not audio at all")
        self.make_session("p", ["fine.wav", "gone.wav", "bad.wav"], 480)
        r = run("run", "--cmd", "file.import_session_data=" + json.dumps({"path": self.path("p/s.brakel")}),
                "--cmd", "file.bounce_mix=" + json.dumps({"path": self.path("mix.wav")}))
        self.assertEqual(r.returncode, 0, r.stderr)
        gone, bad = self.path("p/Audio Files/gone.wav"), self.path("p/Audio Files/bad.wav")
        imported, bounced = (json.loads(line.split(": ", 1)[1]) for line in r.stdout.decode().splitlines())
        # The import lists the paths its sources keep; the warning and a render that plays them say why.
        self.assertEqual(imported["missing"], [gone, bad])
        why = [f"{gone}: No such file or directory (os error 2)",
               f"{bad}: unsupported audio: unrecognised audio format"]
        self.assertEqual(bounced["missing"], why)
        self.assertEqual(r.stderr.decode(), "".join(f"warning: missing media: {m}\n" for m in why * 2))

    def test_a_refused_save_writes_nothing(self):
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.tone()}), "--save", self.path("y/.."))
        self.assertEqual(r.returncode, 1)
        self.assertIn("Is a directory", r.stderr.decode())
        self.assertFalse(os.path.exists(self.path("y")))

    def test_media_are_never_written_through_an_audio_folder_that_is_a_link(self):
        os.makedirs(self.path("elsewhere"))
        os.makedirs(self.path("p"))
        os.symlink(self.path("elsewhere"), self.path("p/Audio Files"))
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.tone()}), "--save",
                self.path("p/s.brakel"))
        self.assertFails(r, f"{self.path('p/Audio Files')}: a symbolic link, not a folder")
        self.assertEqual(os.listdir(self.path("elsewhere")), [])
        self.assertFalse(os.path.exists(self.path("p/s.brakel")))

    def test_a_medium_the_first_save_puts_in_place_gets_what_a_file_made_there_gets(self):
        # The first save after an import gives the import's copy its name in "Audio Files" only where a file
        # made there would get the same owner, group and mode; a folder that hands what is made in it its own
        # group (set-group-ID, a shared project folder) gets a copy made there. Run by a user who cannot take
        # another's group, under a umask of its own.
        os.chmod(self.tmp, 0o755)
        tone = self.tone()
        for folder in ("tmp", "own", "shared"):
            os.makedirs(self.path(folder))
        os.chown(self.path("tmp"), 65534, 65534)
        os.chown(self.path("own"), 65534, 65534)
        os.chown(self.path("shared"), 0, 100)
        os.chmod(self.path("shared"), 0o2777)
        for folder in ("own", "shared"):
            with self.subTest(folder):
                r = subprocess.run(NOBODY + [CLI, "run", "--cmd", "file.import_audio=" + json.dumps({"path": tone}),
                                             "--save", self.path(f"{folder}/S/s.brakel")],
                                   capture_output=True, timeout=120, env=dict(os.environ, TMPDIR=self.path("tmp")),
                                   preexec_fn=lambda: os.umask(0o027))
                self.assertEqual(r.returncode, 0, r.stderr)
                document = os.stat(self.path(f"{folder}/S/s.brakel"))
                medium = os.stat(self.path(f"{folder}/S/Audio Files/tone.wav"))
                self.assertEqual((medium.st_uid, medium.st_gid, medium.st_mode, medium.st_nlink),
                                 (document.st_uid, document.st_gid, document.st_mode, 1))
                self.assertEqual(medium.st_gid, 100 if folder == "shared" else 65534)
                self.assertEqual(medium.st_mode & 0o777, 0o640)

    def tone(self):
        path = self.path("tone.wav")
        if not os.path.exists(path):
            noise_wav(path, 4800, 9)
        return path

    def test_a_change_of_status_alone_blocks_nothing_and_save_as_takes_the_medium(self):
        # Every way a user or a backup touches a medium without changing a byte of it. The change time
        # moves each time; the bounces stay exact, and Save As writes the medium into its new folder, so
        # that the old folder can go.
        me = f"{os.getuid()}:{os.getgid()}"
        changes = {
            "chmod g+w": [["chmod", "g+w", "{m}"]],
            "chown to the owner it has": [["chown", me, "{m}"]],
            "an extended attribute set": [["setfattr", "-n", "user.x", "-v", "1", "{m}"]],
            "touch -a": [["touch", "-a", "{m}"]],
            "a backup putting the access time back": [["touch", "-a", "-d", "2001-01-01", "{m}"]],
            "renamed away and back": [["mv", "{m}", "{m}.away"], ["mv", "{m}.away", "{m}"]],
            "a hard link added then removed": [["ln", "{m}", "{m}.link"], ["rm", "{m}.link"]],
            "a hard link added (cp -al)": [["ln", "{m}", "{m}.snapshot"]],
        }
        for name, steps in changes.items():
            with self.subTest(name):
                shutil.rmtree(self.path("p"), ignore_errors=True)
                shutil.rmtree(self.path("q"), ignore_errors=True)
                os.makedirs(self.path("p/Audio Files"))
                media = self.path("p/Audio Files/src.wav")
                noise_wav(media, 2 * 48000, 4, channels=2)
                original = subprocess.run(["sox", media, "-t", "raw", "-"], capture_output=True, check=True).stdout
                self.make_session("p", ["src.wav"], 2 * 48000)
                p, tool = self.mcp()
                self.assertFalse(tool("open_session", {"path": self.path("p/s.brakel")})["isError"])
                self.assertFalse(tool("bounce_mix", {"path": self.path("before.wav"), "bit_depth": "32f"})["isError"])
                for step in steps:
                    r = subprocess.run([a.replace("{m}", media) for a in step], capture_output=True)
                    if r.returncode != 0 and step[0] == "setfattr":
                        self.skipTest("no user attributes here: " + r.stderr.decode())
                    self.assertEqual(r.returncode, 0, r.stderr)
                after = tool("bounce_mix", {"path": self.path("after.wav"), "bit_depth": "32f"})
                self.assertFalse(after["isError"], after)
                with open(self.path("before.wav"), "rb") as a, open(self.path("after.wav"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                saved = tool("save_session", {})
                self.assertFalse(saved["isError"], saved)
                self.assertNotIn("missing", json.loads(saved["content"][0]["text"]))
                moved = tool("execute", {"command": "session.save_as", "params": {"path": self.path("q/s.brakel")}})
                self.assertFalse(moved["isError"], moved)
                self.assertEqual(json.loads(moved["content"][0]["text"])["audio_files_written"], 1)
                kept = subprocess.run(["sox", "-D", self.path("q/Audio Files/src.wav"), "-b", "16", "-t", "raw", "-"],
                                      capture_output=True, check=True).stdout
                self.assertEqual(kept, original)
                shutil.rmtree(self.path("p"))
                again = tool("bounce_mix", {"path": self.path("after.wav"), "bit_depth": "32f"})
                self.assertFalse(again["isError"], again)
                with open(self.path("before.wav"), "rb") as a, open(self.path("after.wav"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                p.stdin.close()
                self.assertEqual(p.wait(timeout=60), 0)

    def test_a_session_just_opened_takes_a_change_of_status_alone_for_no_change(self):
        # A session the program saved, opened over MCP and touched before anything but the media's headers
        # was read: the save's fingerprint of the medium decides, the bounce is exact and the saves write it.
        changes = {
            "chmod g+w": [["chmod", "g+w", "{m}"]],
            "a hard link added then removed": [["ln", "{m}", "{m}.link"], ["rm", "{m}.link"]],
            "renamed away and back": [["mv", "{m}", "{m}.away"], ["mv", "{m}.away", "{m}"]],
        }
        noise_wav(self.path("src.wav"), 2 * 48000, 6, channels=2)
        for name, steps in changes.items():
            with self.subTest(name):
                for folder in ("p", "q"):
                    shutil.rmtree(self.path(folder), ignore_errors=True)
                r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.path("src.wav")}),
                        "--save", self.path("p/s.brakel"))
                self.assertEqual(r.returncode, 0, r.stderr)
                media = self.path("p/Audio Files/src.wav")
                r = run("run", "--in", self.path("p/s.brakel"), "--cmd",
                        "file.bounce_mix=" + json.dumps({"path": self.path("before.wav"), "bit_depth": "32f"}))
                self.assertEqual(r.returncode, 0, r.stderr)
                p, tool = self.mcp()
                self.assertFalse(tool("open_session", {"path": self.path("p/s.brakel")})["isError"])
                for step in steps:
                    subprocess.run([a.replace("{m}", media) for a in step], check=True)
                after = tool("bounce_mix", {"path": self.path("after.wav"), "bit_depth": "32f"})
                self.assertFalse(after["isError"], after)
                with open(self.path("before.wav"), "rb") as a, open(self.path("after.wav"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                saved = tool("save_session", {})
                self.assertFalse(saved["isError"], saved)
                self.assertNotIn("missing", json.loads(saved["content"][0]["text"]))
                moved = tool("execute", {"command": "session.save_as", "params": {"path": self.path("q/s.brakel")}})
                self.assertFalse(moved["isError"], moved)
                self.assertEqual(json.loads(moved["content"][0]["text"])["audio_files_written"], 1)
                with open(media, "rb") as a, open(self.path("q/Audio Files/src.wav"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                p.stdin.close()
                self.assertEqual(p.wait(timeout=60), 0)

    def test_a_rewrite_behind_a_hard_link_with_its_time_put_back_is_a_change(self):
        os.makedirs(self.path("p/Audio Files"))
        media = self.path("p/Audio Files/t.wav")
        noise_wav(media, 6 * 48000, 5)
        subprocess.run(["touch", "-d", "2001-01-01", media], check=True)
        self.make_session("p", ["t.wav"], 6 * 48000)
        p, tool = self.mcp()
        self.assertFalse(tool("open_session", {"path": self.path("p/s.brakel")})["isError"])
        self.assertFalse(tool("bounce_mix", {"path": self.path("first.wav")})["isError"])
        subprocess.run(["ln", media, self.path("backup.wav")], check=True)
        subprocess.run(["dd", "if=/dev/zero", "of=" + media, "bs=1024", "seek=200", "count=10", "conv=notrunc"],
                       check=True, capture_output=True)
        subprocess.run(["touch", "-d", "2001-01-01", media], check=True)
        bounced = tool("bounce_mix", {"path": self.path("mix.wav")})
        self.assertTrue(bounced["isError"], bounced)
        self.assertIn(f"{media}: changed on disk since the session was opened", bounced["content"][0]["text"])
        self.assertFalse(os.path.exists(self.path("mix.wav")))
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_a_bounce_that_plays_a_missing_medium_as_silence_names_it(self):
        os.makedirs(self.path("p/Audio Files"))
        noise_wav(self.path("p/Audio Files/a.wav"), 48000, 1)
        path = self.make_session("p", ["a.wav"], 48000)
        media = self.path("p/Audio Files/a.wav")
        # Changed while a server holds the session, then saved: the save names it, and so does the bounce.
        p, tool = self.mcp()
        self.assertFalse(tool("open_session", {"path": path})["isError"])
        subprocess.run(["dd", "if=/dev/zero", "of=" + media, "bs=1024", "seek=10", "count=10", "conv=notrunc"],
                       check=True, capture_output=True)
        why = f"{media}: changed on disk since the session was opened"
        saved = tool("save_session", {})
        self.assertEqual(json.loads(saved["content"][0]["text"])["missing"], [why])
        bounced = tool("bounce_mix", {"path": self.path("mix.wav")})
        self.assertFalse(bounced["isError"], bounced)
        self.assertEqual(json.loads(bounced["content"][0]["text"])["missing"], [why])
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)
        # Gone when the session is opened: the open warns, and the bounce again, a track bounce that
        # renders it into a new track, a strip silence that leaves its clip alone, a copy as MIDI that
        # takes no note from it and a clip group export that cannot carry its audio.
        os.remove(media)
        with open(path) as f:
            clip = json.load(f)["next_id"] - 1  # the one clip with_sources made
        r = run("run", "--in", path, "--cmd", "file.bounce_mix=" + json.dumps({"path": self.path("mix.wav")}),
                "--cmd", "track.bounce=" + json.dumps({"tracks": ["a"]}),
                "--cmd", "edit.strip_silence=" + json.dumps({"tracks": ["a"], "start": 0, "end": 48000}),
                "--cmd", "edit.copy_audio_as_midi=" + json.dumps({"tracks": ["a"], "start": 0, "end": 48000}),
                "--cmd", "file.export_clip_groups=" + json.dumps({"clips": [clip], "path": self.path("g")}))
        self.assertEqual(r.returncode, 0, r.stderr)
        warning = f"warning: missing media: {media}: No such file or directory (os error 2)"
        self.assertEqual(r.stderr.decode().splitlines(), [warning] * 6)
        for line in r.stdout.decode().splitlines():
            self.assertIn('"missing":', line)

    def test_a_target_is_a_medium_only_where_the_session_reads_it(self):
        # The session in A keeps "Audio Files/m.wav"; from B, "Audio Files/m.wav" is B's file, not A's.
        os.makedirs(self.path("A/Audio Files"))
        noise_wav(self.path("A/Audio Files/m.wav"), 48000, 2)
        with open(self.path("A/Audio Files/m.wav"), "rb") as f:
            medium = f.read()
        self.make_session("A", ["m.wav"], 48000)
        for there in (False, True):
            with self.subTest(there=there):
                shutil.rmtree(self.path("B"), ignore_errors=True)
                os.makedirs(self.path("B/Audio Files"))
                if there:
                    noise_wav(self.path("B/Audio Files/m.wav"), 100, 3)
                r = subprocess.run([CLI, "run", "--in", "../A/s.brakel", "--cmd",
                                    'file.bounce_mix={"path":"Audio Files/m.wav"}'],
                                   cwd=self.path("B"), capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertGreater(os.path.getsize(self.path("B/Audio Files/m.wav")), 48000 * 2)
                with open(self.path("A/Audio Files/m.wav"), "rb") as f:
                    self.assertEqual(f.read(), medium)
        # From A itself it is the medium.
        r = subprocess.run([CLI, "run", "--in", "s.brakel", "--cmd", 'file.bounce_mix={"path":"Audio Files/m.wav"}'],
                           cwd=self.path("A"), capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertIn("the session uses this file as a medium", r.stderr.decode())

    def test_exports_never_replace_the_sessions_own_document(self):
        os.makedirs(self.path("proj/Audio Files"))
        noise_wav(self.path("proj/Audio Files/m.wav"), 4800, 2)
        path = self.make_session("proj", ["m.wav"], 4800)
        with open(path, "rb") as f:
            document = f.read()
        # Nor its backups, under their names or a link.
        os.makedirs(self.path("proj/Backups"))
        backup = self.path("proj/Backups/s backup 1.brakel")
        with open(backup, "wb") as f:
            f.write(document)
        os.symlink(backup, self.path("backup.brakel"))
        p, tool = self.mcp()
        self.assertFalse(tool("open_session", {"path": path})["isError"])
        for target, why in ((path, "the session's own document"),
                            (backup, "a backup of the session's own document"),
                            (self.path("backup.brakel"), "a backup of the session's own document")):
            for command, params in (("file.export_midi", {}), ("file.export_session_text", {}),
                                    ("track.save_preset", {}), ("file.export_clip_groups", {})):
                with self.subTest(command, target=target):
                    tool("execute", {"command": "edit.select_all"})
                    r = tool("execute", {"command": command, "params": dict(params, path=target)})
                    self.assertTrue(r["isError"], r)
                    self.assertIn(f"{target}: {why}; not written over", r["content"][0]["text"])
                    for kept in (path, backup):
                        with open(kept, "rb") as f:
                            self.assertEqual(f.read(), document)
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_a_take_edited_between_sessions_then_its_mode_changed_is_kept_by_every_save(self):
        noise_wav(self.path("a.wav"), 2 * 48000, 4, channels=2)
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.path("a.wav")}),
                "--save", self.path("old/s.brakel"))
        self.assertEqual(r.returncode, 0, r.stderr)
        media = self.path("old/Audio Files/a.wav")
        subprocess.run(["sox", media, "-b", "24", self.path("e.wav"), "gain", "-6"], check=True)
        shutil.move(self.path("e.wav"), media)
        for then in ("save", "save_as"):
            with self.subTest(then):
                shutil.rmtree(self.path("new"), ignore_errors=True)
                p, tool = self.mcp()
                self.assertFalse(tool("open_session", {"path": self.path("old/s.brakel")})["isError"])
                self.assertFalse(tool("bounce_mix", {"path": self.path("m1.wav"), "bit_depth": "32f"})["isError"])
                subprocess.run(["chmod", "g+w", media], check=True)
                m2 = tool("bounce_mix", {"path": self.path("m2.wav"), "bit_depth": "32f"})
                self.assertFalse(m2["isError"], m2)
                with open(self.path("m1.wav"), "rb") as a, open(self.path("m2.wav"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                if then == "save":
                    saved = tool("save_session", {})
                    self.assertFalse(saved["isError"], saved)
                    self.assertNotIn("missing", json.loads(saved["content"][0]["text"]))
                    subprocess.run(["chmod", "g-w", media], check=True)
                moved = tool("save_session", {"path": self.path("new/s.brakel")})
                self.assertFalse(moved["isError"], moved)
                report = json.loads(moved["content"][0]["text"])
                self.assertNotIn("missing", report)
                self.assertEqual(report["audio_files_written"], 1)
                with open(self.path("new/s.brakel")) as f:
                    self.assertNotIn(self.path("old"), f.read())
                shutil.copytree(self.path("old"), self.path("kept"))
                shutil.rmtree(self.path("old"))
                m3 = tool("bounce_mix", {"path": self.path("m3.wav"), "bit_depth": "32f"})
                self.assertFalse(m3["isError"], m3)
                with open(self.path("m1.wav"), "rb") as a, open(self.path("m3.wav"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                p.stdin.close()
                self.assertEqual(p.wait(timeout=60), 0)
                shutil.move(self.path("kept"), self.path("old"))

    def test_media_only_the_history_holds_are_saved_in_the_project_whatever_the_temporary_folder(self):
        os.makedirs(self.path("old/Audio Files"))
        noise_wav(self.path("old/Audio Files/a.wav"), 48000, 2)
        noise_wav(self.path("old/Audio Files/b.wav"), 48000, 3)
        path = self.make_session("old", ["a.wav", "b.wav"], 48000)
        r = run("run", "--in", path, "--cmd", 'file.bounce_mix={"path":"' + self.path("before.wav") + '"}')
        self.assertEqual(r.returncode, 0, r.stderr)
        # No temporary folder to copy anything into.
        self.write("full", b"")
        env = dict(os.environ, TMPDIR=self.path("full"))
        p, tool = self.mcp(env=env, stderr=subprocess.PIPE)
        self.assertFalse(tool("open_session", {"path": path})["isError"])
        with open(path) as f:
            first = json.load(f)["sources"][0]["id"]
        cleared = tool("execute", {"command": "clip.clear", "params": {"sources": [first], "with_clips": True}})
        self.assertFalse(cleared["isError"], cleared)
        moved = tool("save_session", {"path": self.path("new/s.brakel")})
        self.assertFalse(moved["isError"], moved)
        report = json.loads(moved["content"][0]["text"])
        self.assertNotIn("missing", report)
        self.assertEqual(report["audio_files_written"], 2)
        shutil.rmtree(self.path("old"))
        self.assertFalse(tool("execute", {"command": "edit.undo"})["isError"])
        after = tool("bounce_mix", {"path": self.path("after.wav")})
        self.assertFalse(after["isError"], after)
        with open(self.path("before.wav"), "rb") as a, open(self.path("after.wav"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        again = tool("save_session", {})
        self.assertFalse(again["isError"], again)
        self.assertNotIn("missing", json.loads(again["content"][0]["text"]))
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(p.stderr.read(), b"")
        p.stderr.close()

    def test_a_medium_a_save_as_cannot_keep_is_named_as_missing_and_on_stderr(self):
        os.makedirs(self.path("old/Audio Files"))
        noise_wav(self.path("old/Audio Files/a.wav"), 48000, 2)
        path = self.make_session("old", ["a.wav"], 48000)
        p, tool = self.mcp(stderr=subprocess.PIPE)
        self.assertFalse(tool("open_session", {"path": path})["isError"])
        with open(path) as f:
            first = json.load(f)["sources"][0]["id"]
        tool("execute", {"command": "clip.clear", "params": {"sources": [first], "with_clips": True}})
        os.remove(self.path("old/Audio Files/a.wav"))
        moved = tool("save_session", {"path": self.path("new/s.brakel")})
        self.assertFalse(moved["isError"], moved)
        missing = json.loads(moved["content"][0]["text"])["missing"]
        self.assertEqual(len(missing), 1)
        self.assertTrue(missing[0].startswith(self.path("old/Audio Files/a.wav") + ": "), missing)
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertIn(("missing media: " + missing[0]).encode(), p.stderr.read())
        p.stderr.close()

    def same_file_bytes(self, a, b):
        with open(self.path(a), "rb") as f, open(self.path(b), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_what_only_the_redo_side_holds_is_saved_whatever_becomes_of_the_temporary_folder(self):
        cases = {
            "an import": [],
            "a clip gain rendered": [("clip.gain", {"clips": [3], "db": -3}), ("clip.gain_render", {"clips": [3]})],
            "an offline process": [("duzuzevavu.process", {"clips": [3], "process": "invert"})],
            "a consolidation": [("edit.consolidate", {"tracks": [2], "start": 1000, "end": 90000})],
        }
        for name, steps in cases.items():
            with self.subTest(name):
                for gone in ("n.wav", "tmp", "B", "A"):
                    shutil.rmtree(self.path(gone), ignore_errors=True)
                os.makedirs(self.path("tmp"))
                noise_wav(self.path("n.wav"), 2 * 48000, 6, channels=2)
                p, tool = self.mcp(env=dict(os.environ, TMPDIR=self.path("tmp")), stderr=subprocess.PIPE)
                imported = tool("execute", {"command": "file.import_audio", "params": {"path": self.path("n.wav")}})
                self.assertFalse(imported["isError"], imported)
                # The ids the steps name: the new session's first track, clip and source.
                self.assertIn('"clip": 3', imported["content"][0]["text"])
                self.assertIn('"track": 2', imported["content"][0]["text"])
                for command, params in steps:
                    done = tool("execute", {"command": command, "params": params})
                    self.assertFalse(done["isError"], done)
                self.assertFalse(tool("bounce_mix", {"path": self.path("m1.wav"), "bit_depth": "32f"})["isError"])
                self.assertFalse(tool("execute", {"command": "edit.undo"})["isError"])
                saved = tool("save_session", {"path": self.path("B/s.brakel")})
                self.assertFalse(saved["isError"], saved)
                self.assertNotIn("missing", json.loads(saved["content"][0]["text"]))
                os.remove(self.path("n.wav"))
                shutil.rmtree(self.path("tmp"))
                os.makedirs(self.path("tmp"))
                self.assertFalse(tool("execute", {"command": "edit.redo"})["isError"])
                m2 = tool("bounce_mix", {"path": self.path("m2.wav"), "bit_depth": "32f"})
                self.assertFalse(m2["isError"], m2)
                self.same_file_bytes("m1.wav", "m2.wav")
                again = tool("save_session", {})
                self.assertFalse(again["isError"], again)
                self.assertNotIn("missing", json.loads(again["content"][0]["text"]))
                p.stdin.close()
                self.assertEqual(p.wait(timeout=60), 0)
                self.assertEqual(p.stderr.read(), b"")
                p.stderr.close()

    def test_every_save_names_a_medium_changed_on_disk(self):
        os.makedirs(self.path("old/Audio Files"))
        noise_wav(self.path("old/Audio Files/a.wav"), 48000, 2)
        path = self.make_session("old", ["a.wav"], 48000)
        media = self.path("old/Audio Files/a.wav")
        p, tool = self.mcp(stderr=subprocess.PIPE)
        self.assertFalse(tool("open_session", {"path": path})["isError"])
        noise_wav(self.path("other.wav"), 48000, 3)
        shutil.copyfile(self.path("other.wav"), media)
        why = media + ": changed on disk since the session was opened"
        for target in (None, None, "new/s.brakel", None, "newer/s.brakel"):
            with self.subTest(target=target):
                saved = tool("save_session", {} if target is None else {"path": self.path(target)})
                self.assertFalse(saved["isError"], saved)
                self.assertEqual(json.loads(saved["content"][0]["text"]).get("missing"), [why])
        shutil.rmtree(self.path("old"))
        saved = tool("save_session", {})
        self.assertFalse(saved["isError"], saved)
        missing = json.loads(saved["content"][0]["text"]).get("missing", [])
        self.assertEqual(len(missing), 1)
        self.assertTrue(missing[0].startswith(media + ": "), missing)
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)
        warnings = p.stderr.read().decode()
        p.stderr.close()
        self.assertEqual(warnings.count("missing media: " + why), 5, warnings)
        self.assertIn("missing media: " + missing[0], warnings)

    def test_a_take_rewritten_in_place_keeping_its_size_and_times_is_the_take_heard(self):
        noise_wav(self.path("a.wav"), 2 * 48000, 4, channels=2)
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.path("a.wav")}),
                "--save", self.path("old/s.brakel"))
        self.assertEqual(r.returncode, 0, r.stderr)
        media = self.path("old/Audio Files/a.wav")
        zero_in_place(media, 200_000, 100_000)
        p, tool = self.mcp()
        self.assertFalse(tool("open_session", {"path": self.path("old/s.brakel")})["isError"])
        self.assertFalse(tool("bounce_mix", {"path": self.path("m1.wav"), "bit_depth": "32f"})["isError"])
        subprocess.run(["chmod", "g+w", media], check=True)
        m2 = tool("bounce_mix", {"path": self.path("m2.wav"), "bit_depth": "32f"})
        self.assertFalse(m2["isError"], m2)
        self.same_file_bytes("m1.wav", "m2.wav")
        saved = tool("save_session", {})
        self.assertFalse(saved["isError"], saved)
        report = json.loads(saved["content"][0]["text"])
        self.assertNotIn("missing", report)
        self.assertEqual(report["audio_files_written"], 0)
        subprocess.run(["chmod", "g-w", media], check=True)
        moved = tool("save_session", {"path": self.path("new/s.brakel")})
        self.assertFalse(moved["isError"], moved)
        report = json.loads(moved["content"][0]["text"])
        self.assertNotIn("missing", report)
        self.assertEqual(report["audio_files_written"], 1)
        shutil.rmtree(self.path("old"))
        m3 = tool("bounce_mix", {"path": self.path("m3.wav"), "bit_depth": "32f"})
        self.assertFalse(m3["isError"], m3)
        self.same_file_bytes("m1.wav", "m3.wav")
        p.stdin.close()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_a_run_that_saves_records_the_bytes_it_heard_and_one_that_only_bounces_plays_the_same(self):
        # The take is rewritten in place keeping its size and times, so the fingerprint the session file
        # kept is stale: a run that bounces and saves records the take as heard, and a run that only
        # bounces (which keeps nothing of what it reads) writes the same bytes.
        noise_wav(self.path("a.wav"), 2 * 48000, 9, channels=2)
        session = self.path("p/s.brakel")
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.path("a.wav")}), "--save", session)
        self.assertEqual(r.returncode, 0, r.stderr)

        def fingerprint():
            with open(session) as f:
                return json.load(f)["sources"][0]["fingerprint"]
        stale = fingerprint()
        zero_in_place(self.path("p/Audio Files/a.wav"), 100_000, 50_000)
        recorded = []
        for name, extra in (("only.wav", []), ("saved.wav", ["--save", session]), ("again.wav", ["--save", session])):
            r = run("run", "--in", session, "--bounce", self.path(name), *extra)
            self.assertEqual(r.returncode, 0, r.stderr)
            recorded.append(fingerprint())
        self.assertEqual(recorded[0], stale)
        self.assertNotEqual(recorded[1], stale)
        self.assertEqual(recorded[2], recorded[1])
        self.same_file_bytes("only.wav", "saved.wav")
        self.same_file_bytes("only.wav", "again.wav")

    def test_a_fingerprint_of_the_wrong_type_is_ignored(self):
        os.makedirs(self.path("p/Audio Files"))
        noise_wav(self.path("p/Audio Files/m.wav"), 4800, 2)
        path = self.make_session("p", ["m.wav"], 4800)
        for value in (None, 5, [], "not a fingerprint"):
            with self.subTest(value=value):
                with open(path) as f:
                    doc = json.load(f)
                doc["sources"][0]["fingerprint"] = value
                with open(path, "w") as f:
                    json.dump(doc, f)
                r = run("run", "--in", path, "--cmd", "track.new={}", "--save", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(path) as f:
                    kept = json.load(f)["sources"][0]["fingerprint"]
                self.assertRegex(kept, r"^[0-9a-f]{16} [0-9]+ -?[0-9]+ [0-9]+ [0-9]+$")
