import json
import os
import re
import shutil
import subprocess

from clitest import CLI, CliTest, run


def sanitized():
    """Whether the CLI is the sanitizer build, whose address space cannot be capped."""
    return b"libasan" in subprocess.run(["ldd", CLI], capture_output=True).stdout


def capped(argv, megabytes):
    """The command line and environment that run `argv` with at most `megabytes` of memory: an address-space
    cap, or for the sanitizer build (which reserves terabytes of address space for itself) its allocator's
    own cap on one allocation, an eighth of it."""
    env = dict(os.environ)
    if sanitized():
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               f":allocator_may_return_null=1:max_allocation_size_mb={max(megabytes // 8, 1)}")
        return argv, env
    return ["prlimit", f"--as={megabytes << 20}", *argv], env


def limited(argv, kind, value):
    """`argv` run under the limit `prlimit --{kind}={value}` as an unprivileged user (root is not held to a
    cap on processes), and its environment."""
    env = dict(os.environ)
    if sanitized():
        # The leak check at exit needs a thread of its own.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    pre = ["prlimit", f"--{kind}={value}"]
    if os.geteuid() == 0:
        pre = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + pre
    return pre + argv, env


def folder(path):
    """Every file under `path` with its bytes, by relative name; in a session file each medium's fingerprint is
    taken as the bytes it vouches for, without the file it was taken of (its times and inode differ between two
    saves)."""
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                data = f.read()
            if name.endswith(".brakel"):
                data = re.sub(rb'("fingerprint": "[0-9a-f]+ [0-9]+) [^"]*"', rb'\1"', data)
            out[os.path.relpath(full, path)] = data
    return out


class MemoryCapTest(CliTest):
    def minute_session(self):
        """A saved session playing 60 s of stereo noise on one track beside an empty one, every file readable
        by the unprivileged user."""
        os.chmod(self.tmp, 0o777)
        noise = self.path("noise.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "24", noise, "synth", "60", "whitenoise",
                        "vol", "0.3"], check=True)
        session = self.path("s.brakel")
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": noise}), "--cmd",
                "track.new=" + json.dumps({"kind": "audio", "format": "stereo", "name": "b"}), "--save", session)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.remove(noise)
        subprocess.run(["chmod", "-R", "a+rwX", self.tmp], check=True)
        return session

    def test_bounces_under_thread_caps_succeed_or_fail_cleanly(self):
        # A 60 s session, bounced where threads cannot start (a cap on processes): whatever the cap, the
        # bounce succeeds or fails with one line and status 1, never an abort, and leaves no temporary behind.
        session = self.minute_session()
        before = sorted(os.listdir(self.tmp))
        caps = [("nproc", n) for n in (1, 2, 3, 4, 6, 8, 12)]
        bounced = None
        for kind, value in caps:
            with self.subTest(kind=kind, value=value):
                mix = self.path("mix.wav")
                argv, env = limited([CLI, "run", "--in", session, "--bounce", mix], kind, value)
                r = subprocess.run(argv, capture_output=True, env=env, timeout=300)
                err = r.stderr.decode()
                self.assertIn(r.returncode, (0, 1), err)
                if r.returncode == 1:
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("halvorin-cli: "), err)
                    self.assertFalse(os.path.exists(mix))
                else:
                    self.assertEqual(err, "")
                    with open(mix, "rb") as f:
                        data = f.read()
                    # Every bounce that succeeds is the same file.
                    if bounced is None:
                        bounced = data
                    self.assertTrue(data == bounced)
                    os.remove(mix)
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
        # Threads that cannot start leave the render's own thread to do the work.
        self.assertIsNotNone(bounced)
        self.assertEqual(len(bounced), 17280104)

    def test_imports_and_saves_under_thread_caps_save_the_same_files(self):
        # A WAV whose copy is written in several pieces, each handed to a thread of its own where one can
        # start: where none can (a cap on processes), the import writes them itself and saves the same bytes.
        os.chmod(self.tmp, 0o777)
        wav = self.path("long.wav")
        subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "24", wav, "synth", "30", "whitenoise",
                        "vol", "0.3"], check=True)
        os.chmod(wav, 0o644)
        saved = None
        for value in (None, 1, 2, 3):
            with self.subTest(nproc=value):
                out = self.path(f"s{value}")
                argv = [CLI, "run", "--cmd", "file.import_audio=" + json.dumps({"path": wav}), "--save",
                        os.path.join(out, "S")]
                env = dict(os.environ)
                if value is not None:
                    argv, env = limited(argv, "nproc", value)
                r = subprocess.run(argv, capture_output=True, env=env, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                with open(os.path.join(out, "Audio Files", "long.wav"), "rb") as f:
                    data = f.read()
                if saved is None:
                    saved = data
                self.assertTrue(data == saved)

    def test_compressed_imports_never_hold_their_whole_file(self):
        # MP3 and Ogg files of about 3 MB imported where no allocation may reach 1 MB, and a FLAC file of 13 MB
        # where none may reach 6 MB (its frames are read a window of a few megabytes at a time): each import
        # reads the file a piece at a time and reports what an import without the cap reports. The cap on
        # one allocation is the sanitizer build's own; the release build has no such cap to test with.
        if not sanitized():
            self.skipTest("needs the sanitizer build's cap on one allocation")
        noise = ["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", "-t", "wav", "-", "synth", "100",
                 "whitenoise", "gain", "-3"]
        wav = subprocess.run(noise, check=True, capture_output=True).stdout
        cases = [("n.mp3", ["-c:a", "libmp3lame", "-b:a", "256k"], 1), ("n.ogg", ["-c:a", "libvorbis", "-q:a", "6"], 1)]
        for name, options, _ in cases:
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", "-", *options, self.path(name)], input=wav,
                           check=True)
        subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "24", self.path("n.flac"), "synth", "90",
                        "whitenoise", "gain", "-3"], check=True)
        cases.append(("n.flac", [], 6))
        for name, _, megabytes in cases:
            with self.subTest(file=name):
                path = self.path(name)
                self.assertGreater(os.path.getsize(path), 2 * megabytes << 20)
                args = ["run", "--cmd", "file.import_audio=" + json.dumps({"path": path})]
                unlimited = run(*args)
                self.assertEqual(unlimited.returncode, 0, unlimited.stderr)
                env = dict(os.environ)
                env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                                       f":allocator_may_return_null=1:max_allocation_size_mb={megabytes}")
                r = subprocess.run([CLI, *args], capture_output=True, env=env, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, unlimited.stdout)

    def test_compressed_converts_never_hold_their_whole_file(self):
        # MP3, Ogg and AAC files of about 2 MB (the Ogg 1.7 MB) converted where no allocation may reach 1 MB,
        # into WAV and AIFF files, as floats and normalised: each is decoded from the file a piece at a time,
        # as an import decodes it, and writes what a convert without the cap writes. (A new rate goes through
        # the resampler, whose working buffers are larger than the cap, whatever the length.) The cap on one allocation is the
        # sanitizer build's own; the release build has no such cap to test with.
        if not sanitized():
            self.skipTest("needs the sanitizer build's cap on one allocation")
        noise = ["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", "-t", "wav", "-", "synth", "70",
                 "whitenoise", "gain", "-3"]
        wav = subprocess.run(noise, check=True, capture_output=True).stdout
        inputs = [("n.mp3", ["-c:a", "libmp3lame", "-b:a", "256k"]), ("n.ogg", ["-c:a", "libvorbis", "-q:a", "6"]),
                  ("n.m4a", ["-c:a", "aac", "-b:a", "256k"])]
        for name, options in inputs:
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", "-", *options, self.path(name)], input=wav,
                           check=True)
        outputs = [("o.wav", ["--bit-depth", "32f"]), ("o.aiff", ["--normalize"])]
        for name, _ in inputs:
            path = self.path(name)
            self.assertGreater(os.path.getsize(path), 3 << 19)
            for out, options in outputs:
                with self.subTest(file=name, out=out, options=options):
                    args = ["convert", path, self.path(out), *options]
                    unlimited = run(*args)
                    self.assertEqual(unlimited.returncode, 0, unlimited.stderr)
                    with open(self.path(out), "rb") as f:
                        expected = f.read()
                    os.remove(self.path(out))
                    env = dict(os.environ)
                    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                                           ":allocator_may_return_null=1:max_allocation_size_mb=1")
                    r = subprocess.run([CLI, *args], capture_output=True, env=env, timeout=300)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, unlimited.stdout)
                    with open(self.path(out), "rb") as f:
                        self.assertTrue(f.read() == expected)

    def test_renders_saves_and_converts_under_memory_caps_succeed_or_fail_cleanly(self):
        # Bounces (WAV and FLAC), stems, a save elsewhere and a convert, each under address-space caps from
        # far too little to enough, and where few threads can start: every run ends with status 0 or with
        # status 1 and one line saying memory ran out, never by a signal; a failed run leaves nothing in
        # the folder it writes to (no temporary, no half-made file), a run that succeeds writes what one
        # without a cap writes, and the session's own files stay as they were.
        session = self.minute_session()
        flac = self.path("s.flac")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "24", flac, "synth", "60", "whitenoise",
                        "vol", "0.3"], check=True)
        os.chmod(flac, 0o644)
        out = self.path("out")

        def into(name):
            return os.path.join(out, name)

        operations = [
            ("bounce", ["run", "--in", session, "--bounce", into("mix.wav")]),
            ("bounce flac", ["run", "--in", session, "--cmd",
                             "file.bounce_mix=" + json.dumps({"path": into("mix.flac"), "format": "flac"})]),
            ("stems", ["run", "--in", session, "--cmd", "file.bounce_stems=" + json.dumps({"dir": out})]),
            ("save", ["run", "--in", session, "--save", into("c.brakel")]),
            ("convert", ["convert", flac, into("c.wav")]),
        ]
        # The sanitizer build reserves terabytes of address space for itself and ends the process on a
        # failed allocation of its own: only the caps on threads apply to it.
        caps = [("nproc", n) for n in (2, 5)]
        if not sanitized():
            caps += [("as", m << 20) for m in (48, 64, 80, 96, 112, 128, 160, 192, 256, 384)]
        kept = folder(self.tmp)
        for name, args in operations:
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
            os.chmod(out, 0o777)
            r = run(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            unlimited = folder(out)
            shutil.rmtree(out)
            for kind, value in caps:
                with self.subTest(operation=name, kind=kind, value=value):
                    shutil.rmtree(out, ignore_errors=True)  # what a failed run before left
                    os.mkdir(out)
                    os.chmod(out, 0o777)
                    if kind == "as":
                        argv, env = ["prlimit", f"--as={value}", CLI, *args], dict(os.environ)
                    else:
                        argv, env = limited([CLI, *args], kind, value)
                    r = subprocess.run(argv, capture_output=True, env=env, timeout=300)
                    err = r.stderr.decode()
                    self.assertIn(r.returncode, (0, 1), err)
                    written = folder(out)
                    if r.returncode == 1:
                        self.assertEqual(len(err.splitlines()), 1, err)
                        self.assertTrue(err.startswith("halvorin-cli: "), err)
                        self.assertTrue("out of memory" in err or "cannot allocate" in err, err)
                        self.assertEqual(sorted(written), [])
                    else:
                        self.assertEqual(err, "")
                        self.assertEqual(sorted(written), sorted(unlimited))
                        self.assertTrue(written == unlimited)
                    shutil.rmtree(out)
                    self.assertTrue(folder(self.tmp) == kept)

    def test_a_request_line_larger_than_memory_is_answered_and_serving_goes_on(self):
        # A 300 MB line under a 512 MiB cap (for the sanitizer build: 64 MB lines, no allocation above 64 MB).
        size = (64 if sanitized() else 300) << 20
        big = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":"' + b"x" * size + b'"}\n'
        ping = b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n'
        argv, env = capped([CLI, "mcp"], 512)
        r = subprocess.run(argv, input=big + ping, capture_output=True, env=env, timeout=300)
        # (The sanitizer's allocator warns of the allocation it refused.)
        err = [l for l in r.stderr.decode().splitlines() if not (sanitized() and l.startswith("=="))]
        self.assertEqual((r.returncode, err), (0, []))
        replies = [json.loads(l) for l in r.stdout.decode().splitlines()]
        self.assertEqual(replies, [
            {"error": {"code": -32603, "message": "out of memory"}, "id": None, "jsonrpc": "2.0"},
            {"id": 2, "jsonrpc": "2.0", "result": {}},
        ])
