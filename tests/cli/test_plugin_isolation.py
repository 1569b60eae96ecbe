"""A plug-in never takes the session down: the CLAP test plug-in made to crash (when made, activated, at
its first or 100th block, in its state), hang, throw or print through `run`, `script` and `mcp` (the
official SDK client too). The command fails naming the plug-in; the session, its history and the files
are as before; the server answers afterwards; no temporary file stays."""
import json
import os
import re
import shutil
import struct
import subprocess
import unittest
import wave

from clitest import CLI, CliTest, run
from test_mcp_sdk import client_dir

CLAP = os.environ.get("HALVORIN_TEST_CLAP")
CLAP_DIR = os.environ.get("HALVORIN_TEST_CLAP_DIR")
VST3 = os.environ.get("HALVORIN_TEST_VST3")
VST3_GAIN = "vst3:01AB00112233445566778899AABBCCDD"
GAIN = "clap:test.gain"
# A crashing helper ends by its signal; under the sanitizers it aborts or exits after its report.
CRASHED = r"plug-in clap:test\.gain crashed during {}: (signal \d+|status \d+)"


def mcp_call(id_, name, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}})


def mcp_lines(*calls):
    init = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                       "params": {"protocolVersion": "2024-11-05", "capabilities": {}}})
    return ("\n".join([init, *calls]) + "\n").encode()


@unittest.skipUnless(CLAP and CLAP_DIR, "the CLAP host's test plug-ins are not built")
class PluginIsolationTest(CliTest):
    def setUp(self):
        super().setUp()
        self.clap_dir = self.path("clap")
        os.makedirs(self.clap_dir)
        shutil.copy(CLAP, os.path.join(self.clap_dir, "Good.clap"))
        self.work = self.path("work")
        os.makedirs(self.work)
        self.tone = self.write_noise("noise.wav")

    def env(self, fault=None, timeout=None):
        env = {"CLAP_PATH": self.clap_dir}
        if fault:
            env["HALVORIN_TEST_CLAP_FAULT"] = fault
        if timeout:
            env["HALVORIN_PLUGIN_TIMEOUT"] = timeout
        return env

    def write_noise(self, name, frames=240000):
        """A stereo 16-bit WAV of white noise, long enough for a few hundred blocks."""
        p = self.path(name)
        state = 12345
        samples = bytearray()
        for _ in range(frames * 2):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            samples += struct.pack("<h", (state >> 8) % 20000 - 10000)
        with wave.open(p, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(bytes(samples))
        return p

    def session(self):
        """A saved session of the noise on one track through the CLAP test gain."""
        s = os.path.join(self.work, "s.brakel")
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.tone, "at": 0}),
                "--cmd", "mix.insert=" + json.dumps({"track": "noise", "plugin": GAIN}), "--save", s,
                env=self.env())
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        return s

    def snapshot(self):
        """Every file under the work folder with its bytes: nothing may change, nothing may be added."""
        out = {}
        for root, _, files in os.walk(self.work):
            for f in files:
                p = os.path.join(root, f)
                with open(p, "rb") as fh:
                    out[os.path.relpath(p, self.work)] = fh.read()
        return out

    def test_a_crash_or_hang_fails_the_bounce_and_writes_nothing(self):
        s = self.session()
        out = os.path.join(self.work, "mix.wav")
        with open(out, "wb") as f:
            f.write(b"the previous bounce")
        before = self.snapshot()
        cases = [
            ("crash-create", None, CRASHED.format("the bounce")),
            ("crash-activate", None, CRASHED.format("the bounce")),
            ("crash-process", None, CRASHED.format("the bounce")),
            ("crash-process-100", None, CRASHED.format("the bounce")),
            ("hang-process", "0.5",
             r"plug-in clap:test\.gain hung during the bounce: no answer within 0\.5 s"),
        ]
        for fault, timeout, message in cases:
            r = run("run", "--in", s, "--bounce", out, env=self.env(fault, timeout))
            self.assertEqual(r.returncode, 1, fault)
            self.assertRegex(r.stderr.decode().splitlines()[-1], "^halvorin-cli: " + message + "$", fault)
            self.assertEqual(self.snapshot(), before, fault)
        # Every other form of the bounce is written as the child renders, into a temporary file: a crash
        # partway leaves nothing of it.
        forms = [
            ("file.bounce_mix", {"path": out, "format": "flac"}, "the bounce"),
            ("file.bounce_mix", {"path": out, "format": "aiff", "normalize": True}, "the bounce"),
            ("file.bounce_stems", {"dir": os.path.join(self.work, "stems"), "format": "flac"}, "the stems bounce"),
        ]
        os.makedirs(os.path.join(self.work, "stems"))
        for command, params, during in forms:
            r = run("run", "--in", s, "--cmd", command + "=" + json.dumps(params),
                    env=self.env("crash-process-100"))
            self.assertEqual(r.returncode, 1, params)
            self.assertRegex(r.stderr.decode().splitlines()[-1],
                             "^halvorin-cli: " + re.escape(command) + ": " + CRASHED.format(during) + "$",
                             params)
            self.assertEqual(self.snapshot(), before, params)
        # The same session bounces with the plug-in well.
        r = run("run", "--in", s, "--bounce", out, env=self.env())
        self.assertEqual((r.returncode, r.stderr), (0, b""))

    def test_a_render_apart_is_the_render_here_to_the_byte(self):
        # The gain at unity delaying by the latency it reports changes nothing once compensated: the mix
        # through it (rendered in the child that runs external plug-ins) must be the mix without it
        # (rendered here), float for float. One source stays in its file, the other (resampled) lives in
        # memory only, and a short stretch of each consolidated into a part of a file that short renders
        # share; the plug-in's own parameter and the other track's volume are automated.
        noise44 = self.path("noise44.wav")
        subprocess.run(["sox", self.tone, "-r", "44100", noise44], check=True)
        a, b = os.path.join(self.work, "here.wav"), os.path.join(self.work, "apart.wav")
        point = "automation.set_point="
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.tone, "at": 0}),
                "--cmd", "file.import_audio=" + json.dumps({"path": noise44, "at": 1000}),
                "--cmd", point + json.dumps({"track": "noise44", "param": "volume", "at": 0, "value": -3}),
                "--cmd", point + json.dumps({"track": "noise44", "param": "volume", "at": 150000, "value": -20.5}),
                "--cmd", "edit.consolidate=" + json.dumps({"tracks": ["noise"], "start": 3000, "end": 9000}),
                "--cmd", "edit.consolidate=" + json.dumps({"tracks": ["noise44"], "start": 5000, "end": 17000}),
                "--cmd", "file.bounce_mix=" + json.dumps({"path": a, "bit_depth": "32f"}),
                "--cmd", "mix.insert=" + json.dumps({"track": "noise", "plugin": GAIN}),
                "--cmd", point + json.dumps({"track": "noise", "param": "plugin:a:1", "at": 0, "value": 1}),
                "--cmd", point + json.dumps({"track": "noise", "param": "plugin:a:1", "at": 90000, "value": 1}),
                "--cmd", "file.bounce_mix=" + json.dumps({"path": b, "bit_depth": "32f"}),
                env=self.env("delay"))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(a, "rb") as here, open(b, "rb") as apart:
            here, apart = here.read(), apart.read()
        self.assertGreater(len(here), 240000 * 8)
        self.assertEqual(here, apart)

    def test_a_masters_plugin_latency_is_compensated_apart(self):
        # The gain at unity on the Master, delaying by the latency it reports: the mix and every stem,
        # rendered in the child that runs external plug-ins, must be those without it, float for float.
        def bounce(tag, *insert):
            mix, stems = os.path.join(self.work, tag + ".wav"), os.path.join(self.work, tag)
            r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.tone, "at": 0}),
                    "--cmd", "file.import_audio=" + json.dumps({"path": self.tone, "at": 777}),
                    "--cmd", "track.new=" + json.dumps({"kind": "master", "format": "stereo", "name": "Main"}),
                    *insert,
                    "--cmd", "file.bounce_mix=" + json.dumps({"path": mix, "bit_depth": "32f", "dither": False}),
                    "--cmd", "file.bounce_stems=" + json.dumps({"dir": stems, "bit_depth": "32f"}),
                    # The forms written as the mix comes: FLAC, normalised AIFF, FLAC stems.
                    "--cmd", "file.bounce_mix=" + json.dumps({"path": mix + ".flac", "bit_depth": 16}),
                    "--cmd", "file.bounce_mix=" + json.dumps({"path": mix + ".aif", "normalize": True}),
                    "--cmd", "file.bounce_stems=" + json.dumps({"dir": stems + "-flac", "format": "flac"}),
                    env=self.env("delay"))
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            files = {}
            for kind, folder in (("wav", stems), ("flac", stems + "-flac")):
                for name in sorted(os.listdir(folder)):
                    with open(os.path.join(folder, name), "rb") as f:
                        files[kind + "/" + name] = f.read()
            for other in (mix + ".flac", mix + ".aif"):
                with open(other, "rb") as f:
                    files[os.path.basename(other)[len(tag):]] = f.read()
            with open(mix, "rb") as f:
                return f.read(), files

        here = bounce("here")
        apart = bounce("apart", "--cmd", "mix.insert=" + json.dumps({"track": "Main", "plugin": GAIN}))
        self.assertEqual(len(here[1]), 6)
        self.assertGreater(len(here[0]), 240000 * 8)
        self.assertEqual(here, apart)

    def test_automation_behind_a_plugins_latency_is_heard_where_it_was_drawn(self):
        # Every test gain delays by the 64 frames of latency it reports. An automated gain behind one (on
        # the track, or on the Master behind the track's and then its own too) must play the noise as it
        # does with nothing late before it: the mixes, compensated, are equal float for float.
        point = "automation.set_point="

        def bounce(name):
            return ["--cmd", "file.bounce_mix=" + json.dumps({"path": os.path.join(self.work, name + ".wav"),
                                                              "bit_depth": "32f", "dither": False,
                                                              "start": 0, "end": 100000})]

        def insert(track, slot):
            return ["--cmd", "mix.insert=" + json.dumps({"track": track, "slot": slot, "plugin": GAIN})]

        for track, latent in (("noise", ["noise"]), ("Main", ["noise", "Main"])):
            cmds = ["--cmd", "file.import_audio=" + json.dumps({"path": self.tone, "at": 4800}),
                    "--cmd", "track.new=" + json.dumps({"kind": "master", "format": "stereo", "name": "Main"}),
                    *insert(track, 1)]
            for at, value in ((10000, 1.0), (40000, 0.1), (48000, 0.1), (48001, 1.9), (70000, 0.5)):
                cmds += ["--cmd", point + json.dumps({"track": track, "param": "plugin:b:1", "at": at,
                                                      "value": value})]
            cmds += bounce("here")
            for k, other in enumerate(latent):
                cmds += insert(other, 0) + bounce("late%d" % k)
            r = run("run", *cmds, env=self.env("delay"))
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            with open(os.path.join(self.work, "here.wav"), "rb") as f:
                here = f.read()
            self.assertGreater(len(here), 100000 * 8)
            for k, other in enumerate(latent):
                with open(os.path.join(self.work, "late%d.wav" % k), "rb") as f:
                    self.assertEqual(here, f.read(), "%s behind %s" % (track, "+".join(latent[:k + 1])))

    def test_media_changed_on_disk_fails_the_render_apart(self):
        s = self.session()
        media = os.path.join(self.work, "Audio Files", os.listdir(os.path.join(self.work, "Audio Files"))[0])
        with open(media, "rb") as f:
            original = f.read()
        out = os.path.join(self.work, "mix.wav")

        def replace(path):
            # Another file under the name: the child, opening the name again, would read it happily.
            with open(path + ".new", "wb") as f:
                f.write(original)
            os.replace(path + ".new", path)

        for change in [replace, lambda path: os.truncate(path, 1000)]:
            p = subprocess.Popen([CLI, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=dict(os.environ, **self.env()))

            def tool(id_, name, arguments):
                p.stdin.write((mcp_call(id_, name, arguments) + "\n").encode())
                p.stdin.flush()
                return json.loads(p.stdout.readline())["result"]

            try:
                self.assertFalse(tool(1, "open_session", {"path": s})["isError"])
                change(media)
                failed = tool(2, "bounce_mix", {"path": out})
                self.assertTrue(failed["isError"], failed)
                self.assertEqual(failed["content"][0]["text"], f"{media}: changed on disk since the session was opened")
                self.assertFalse(os.path.exists(out))
                p.stdin.close()
                self.assertEqual(p.wait(timeout=60), 0)
            finally:
                p.kill() if p.poll() is None else None
                p.stdout.close()
            with open(media, "wb") as f:
                f.write(original)

    def test_a_crash_during_a_commit_or_in_a_vst3_fails_the_command(self):
        s = self.session()
        r = run("run", "--in", s, "--cmd", 'track.commit={"tracks":["noise"]}', env=self.env("crash-process-100"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode().splitlines()[-1],
                         "^halvorin-cli: track.commit: " + CRASHED.format("the commit") + "$")
        if not VST3:
            return
        vst3_dir = self.path("vst3")
        shutil.copytree(VST3, os.path.join(vst3_dir, "HalvorinTest.vst3"))
        out = os.path.join(self.work, "mix.wav")
        r = run("run", "--in", s, "--cmd", "mix.insert=" + json.dumps({"track": "noise", "plugin": VST3_GAIN}),
                "--bounce", out, env=dict(self.env(), VST3_PATH=vst3_dir, HALVORIN_TEST_VST3_FAULT="crash-process-100"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode().splitlines()[-1], "^halvorin-cli: " +
                         CRASHED.format("the bounce").replace(r"clap:test\.gain", VST3_GAIN) + "$")
        self.assertFalse(os.path.exists(out))

    def test_stems_are_all_written_or_none(self):
        s = self.session()
        # A second track without the plug-in: its stem is made before the plug-in's track fails.
        r = run("run", "--in", s, "--cmd", "file.import_audio=" + json.dumps({"path": self.tone, "at": 0}),
                "--save", s, env=self.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        before = self.snapshot()
        r = run("run", "--in", s, "--cmd", "file.bounce_stems=" + json.dumps({"dir": self.work}),
                env=self.env("crash-process-100"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), CRASHED.format("the stems bounce"))
        self.assertEqual(self.snapshot(), before)

    def test_script_keeps_its_session_and_history_after_a_crash(self):
        out = os.path.join(self.work, "mix.wav")
        script = self.write("cmds.txt", "\n".join([
            "file.import_audio " + json.dumps({"path": self.tone, "at": 0}),
            "mix.insert " + json.dumps({"track": "noise", "plugin": GAIN}),
            "session.inspect {}",
            "file.bounce_mix " + json.dumps({"path": out}),
            "session.inspect {}",
            "engine.history {}",
        ]) + "\n")
        r = run("script", script, "--keep-going", env=self.env("crash-process-100"))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual([l.split(": ", 1)[0] for l in lines],
                         ["file.import_audio", "mix.insert", "session.inspect", "session.inspect",
                          "engine.history"])
        self.assertEqual(lines[2], lines[3])
        history = json.loads(lines[4].split(": ", 1)[1])
        self.assertEqual(len(history["undo"]), 2, history)
        self.assertRegex(r.stderr.decode(), f"{re.escape(script)}:4: file.bounce_mix: " + CRASHED.format("the bounce"))
        self.assertEqual(os.listdir(self.work), [])

    def test_script_output_holds_results_only_when_a_plugin_prints(self):
        shutil.copy(os.path.join(CLAP_DIR, "halvorin_test_clap_prints.so"), os.path.join(self.clap_dir, "Good.clap"))
        out = os.path.join(self.work, "mix.wav")
        script = self.write("cmds.txt", "\n".join([
            "file.import_audio " + json.dumps({"path": self.tone, "at": 0}),
            "mix.insert " + json.dumps({"track": "noise", "plugin": GAIN}),
            "file.bounce_mix " + json.dumps({"path": out}),
            "engine.history {}",
        ]) + "\n")
        r = run("script", script, env=self.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual([l.split(": ", 1)[0] for l in lines],
                         ["file.import_audio", "mix.insert", "file.bounce_mix", "engine.history"])
        for line in lines:
            json.loads(line.split(": ", 1)[1])
        self.assertIn(b"test plug-in says hello from process", r.stderr)

    def test_closed_standard_streams_take_no_output(self):
        s = self.session()
        shutil.copy(os.path.join(CLAP_DIR, "halvorin_test_clap_prints.so"), os.path.join(self.clap_dir, "Good.clap"))
        good = os.path.join(self.path("good.wav"))
        r = run("run", "--in", s, "--bounce", good, env=self.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        out = os.path.join(self.path("closed.wav"))
        env = dict(os.environ, **self.env())
        # Standard output closed: the plug-in's prints go nowhere, never into the bounced file.
        r = subprocess.run(["sh", "-c", '"$0" run --in "$1" --bounce "$2" >&-', CLI, s, out], env=env,
                           capture_output=False, stderr=subprocess.DEVNULL, timeout=120)
        self.assertEqual(r.returncode, 0)
        with open(good, "rb") as a, open(out, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Standard error closed: the MCP replies stay the only lines on standard output.
        r = subprocess.run(["sh", "-c", '"$0" mcp 2>&-', CLI], env=env, capture_output=True, timeout=120,
                           input=mcp_lines(mcp_call(1, "open_session", {"path": s}),
                                           mcp_call(2, "bounce_mix", {"path": out})))
        self.assertEqual(r.returncode, 0)
        replies = [json.loads(l) for l in r.stdout.decode().splitlines()]
        self.assertEqual([m["id"] for m in replies], [0, 1, 2])
        self.assertFalse(replies[2]["result"]["isError"], replies[2])

    def test_an_insert_whose_plugin_cannot_be_scanned_or_run_names_why(self):
        # As an unprivileged user allowed one, two or three processes, with nothing scanned before: the
        # process that runs the plug-in, or the one it scans plug-ins with, cannot start. mix.insert fails
        # naming why, never calling an installed plug-in unknown, and the session is as before.
        s = self.session()
        subprocess.run(["chmod", "-R", "a+rwX", self.tmp], check=True)
        env = dict(os.environ, **self.env(), HOME=self.tmp)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        before = self.snapshot()
        insert = "mix.insert=" + json.dumps({"track": "noise", "plugin": GAIN})
        for nproc in (1, 2, 3):
            cache = self.path(f"cache-{nproc}")
            os.makedirs(cache)
            os.chmod(cache, 0o777)
            pre = ["prlimit", f"--nproc={nproc}"]
            if os.geteuid() == 0:
                pre = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + pre
            r = subprocess.run(pre + [CLI, "run", "--in", s, "--cmd", insert, "--save", s], capture_output=True,
                               env=dict(env, XDG_CACHE_HOME=cache), timeout=300)
            self.assertEqual(r.returncode, 1, (nproc, r.stderr))
            self.assertRegex(r.stderr.decode(), "^halvorin-cli: mix.insert: cannot start the process that [^\n]*: "
                             "Resource temporarily unavailable\n$", nproc)
            self.assertEqual(self.snapshot(), before, nproc)

    def test_a_plugin_timeout_that_is_no_number_of_seconds_is_told(self):
        s = self.session()
        out = os.path.join(self.work, "mix.wav")
        for value, told in [("abc", True), ("0", True), ("-2", True), ("1e9", True), ("30s", True),
                            ("2.5", False)]:
            r = run("run", "--in", s, "--bounce", out, env=self.env(timeout=value))
            self.assertEqual(r.returncode, 0, value)
            warning = (f"halvorin-cli: warning: HALVORIN_PLUGIN_TIMEOUT `{value}` is not a number of seconds "
                       "above 0 and at most 86400: plug-in calls are given 30 s\n")
            self.assertEqual(r.stderr.decode(), warning if told else "", value)

    def test_a_render_whose_plugin_process_cannot_start_fails_naming_why(self):
        # As an unprivileged user allowed too few processes (root is not held to the cap), the process that
        # runs the plug-in cannot start. A bounce, a commit, a stems bounce and an MCP bounce through the
        # gain (at half) then fail naming why and write nothing; never the mix without the plug-in as done.
        # With a few processes allowed, the render either fails so or is the render without a cap.
        s = self.session()
        r = run("run", "--in", s, "--cmd", "automation.set_point=" + json.dumps(
            {"track": "noise", "param": "plugin:a:1", "at": 0, "value": 0.5}), "--save", s, env=self.env())
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        good = self.path("good.wav")
        r = run("run", "--in", s, "--bounce", good, env=self.env())
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(good, "rb") as f:
            unlimited = f.read()
        subprocess.run(["chmod", "-R", "a+rwX", self.tmp], check=True)
        env = dict(os.environ, **self.env(), HOME=self.tmp)
        # The sanitizer's leak check at exit needs a thread of its own.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

        def capped(nproc, *args, stdin=None):
            pre = ["prlimit", f"--nproc={nproc}"]
            if os.geteuid() == 0:
                pre = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + pre
            return subprocess.run(pre + [CLI, *args], input=stdin, capture_output=True, env=env, timeout=300)

        why = "cannot start the process that renders external plug-ins: Resource temporarily unavailable"
        out = os.path.join(self.work, "mix.wav")
        before = self.snapshot()
        cases = [
            (["--bounce", out], why),
            (["--cmd", 'track.commit={"tracks":["noise"]}', "--save", s], "track.commit: " + why),
            (["--cmd", "file.bounce_stems=" + json.dumps({"dir": self.work})], "file.bounce_stems: " + why),
        ]
        for args, message in cases:
            r = capped(1, "run", "--in", s, *args)
            self.assertEqual((r.returncode, r.stderr.decode()), (1, "halvorin-cli: " + message + "\n"), args)
            self.assertEqual(self.snapshot(), before, args)
        r = capped(1, "mcp", stdin=mcp_lines(mcp_call(1, "open_session", {"path": s}),
                                             mcp_call(2, "bounce_mix", {"path": out})))
        replies = [json.loads(l) for l in r.stdout.decode().splitlines()]
        self.assertTrue(replies[2]["result"]["isError"], replies[2])
        self.assertIn(why, replies[2]["result"]["content"][0]["text"])
        self.assertEqual(self.snapshot(), before)
        for nproc in (2, 3, 4, 6, 12):
            r = capped(nproc, "run", "--in", s, "--bounce", out)
            if r.returncode == 0:
                self.assertEqual(r.stderr, b"", nproc)
                with open(out, "rb") as f:
                    self.assertTrue(f.read() == unlimited, nproc)
                os.remove(out)
            else:
                self.assertEqual(r.returncode, 1, (nproc, r.stderr))
                self.assertRegex(r.stderr.decode(), "^halvorin-cli: [^\n]*\n$", nproc)
                self.assertNotIn("plug-in clap:test.gain", r.stderr.decode(), nproc)
            self.assertEqual(self.snapshot(), before, nproc)

    def test_a_plugin_that_throws_is_named_on_stderr_and_in_the_reply(self):
        # Once, though the plug-in throws in each instance the bounce makes (at its first call, the one that
        # measures the delay throws too).
        s = self.session()
        out = os.path.join(self.work, "mix.wav")
        for fault in ("throw-process-3", "throw-process"):
            r = run("run", "--in", s, "--bounce", out, env=self.env(fault))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stderr.decode(),
                             r"^halvorin-cli: warning: clap:test\.gain: .*threw: process throws on purpose.*\n$")
            r = run("mcp", env=self.env(fault), stdin=mcp_lines(
                mcp_call(1, "open_session", {"path": s}), mcp_call(2, "bounce_mix", {"path": out})))
            replies = [json.loads(l) for l in r.stdout.decode().splitlines()]
            bounce = replies[2]["result"]
            self.assertFalse(bounce["isError"])
            self.assertEqual(len(bounce["content"]), 2, bounce)
            self.assertRegex(bounce["content"][-1]["text"],
                             r"^warning: clap:test\.gain: .*process throws on purpose")
            self.assertIn(b"process throws on purpose", r.stderr)

    def test_mcp_server_keeps_serving_after_crashes_and_hangs(self):
        out = os.path.join(self.work, "mix.wav")

        def serve(fault, timeout=None):
            r = run("mcp", env=self.env(fault, timeout), stdin=mcp_lines(
                mcp_call(1, "import_audio", {"path": self.tone}),
                mcp_call(2, "execute", {"command": "mix.insert", "params": {"track": "noise", "plugin": GAIN}}),
                mcp_call(3, "inspect_session", {}),
                mcp_call(4, "bounce_mix", {"path": out}),
                mcp_call(5, "inspect_session", {}),
                mcp_call(6, "execute", {"command": "engine.history"}),
                json.dumps({"jsonrpc": "2.0", "id": 7, "method": "ping"})))
            self.assertEqual(r.returncode, 0, r.stderr)
            replies = {m["id"]: m for m in map(json.loads, r.stdout.decode().splitlines())}
            self.assertEqual(sorted(replies), list(range(8)))
            self.assertEqual(replies[7]["result"], {})
            return replies

        for fault, timeout, during, message in [
            ("crash-process-100", None, 4, CRASHED.format("the bounce")),
            # Long enough for the insert to start its helper on a loaded machine.
            ("hang-process", "5", 4, r"plug-in clap:test\.gain hung during the bounce: no answer within 5 s"),
            ("crash-create", None, 2, CRASHED.format("the insert")),
        ]:
            replies = serve(fault, timeout)
            failed = replies[during]["result"]
            self.assertTrue(failed["isError"], fault)
            self.assertRegex(failed["content"][0]["text"], "^" + message + "$")
            self.assertEqual(replies[3]["result"], replies[5]["result"], fault)
            history = json.loads(replies[6]["result"]["content"][0]["text"])
            self.assertEqual(len(history["undo"]), 2 if during == 4 else 1, fault)
            # A failed bounce leaves nothing; after a failed insert the bounce goes on without the plug-in.
            self.assertEqual(os.listdir(self.work), [] if during == 4 else ["mix.wav"], fault)
            self.assertEqual(replies[4]["result"]["isError"], during == 4, fault)
            shutil.rmtree(self.work)
            os.makedirs(self.work)

    def test_mcp_server_ends_with_its_input_whatever_a_plugin_is_doing(self):
        """The client sends its last request and closes the server's input while a plug-in hangs: the call
        is given up long before its time-out, the request is answered naming the plug-in, nothing is left
        behind (no temporary file, no child process) and the server ends well."""
        s = self.session()
        out = os.path.join(self.work, "mix.wav")
        before = self.snapshot()
        # A mark in the environment that the server's children inherit, to find any left running.
        mark = "HALVORIN_TEST_MARK=%d-%d" % (os.getpid(), id(self))
        env = dict(os.environ, **self.env("hang-process", "60"))
        env["HALVORIN_TEST_MARK"] = mark.split("=", 1)[1]
        p = subprocess.Popen([CLI, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        # Written whole, then the input is closed; a generous limit: the time-out is a minute.
        stdout, stderr = p.communicate(
            mcp_lines(mcp_call(1, "open_session", {"path": s}), mcp_call(2, "bounce_mix", {"path": out})),
            timeout=20)
        self.assertEqual(p.returncode, 0, stderr)
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark.encode() + b"\0" in f.read():
                        left.append(pid)
            except OSError:
                pass
        self.assertEqual(left, [])
        replies = [json.loads(l) for l in stdout.decode().splitlines()]
        self.assertEqual([m["id"] for m in replies], [0, 1, 2])
        self.assertFalse(replies[1]["result"]["isError"], replies[1])
        bounce = replies[2]["result"]
        self.assertTrue(bounce["isError"])
        self.assertRegex(bounce["content"][0]["text"],
                         r"^plug-in clap:test\.gain was stopped during the bounce: the input ended$")
        self.assertEqual(self.snapshot(), before)

    def test_the_official_client_sees_the_crash_and_the_server_go_on(self):
        folder = client_dir()
        out = os.path.join(self.work, "mix.wav")
        env = dict(os.environ, **self.env("crash-process-100"), HALVORIN_SDK_TONE=self.tone, HALVORIN_SDK_OUT=out)
        r = subprocess.run(["node", os.path.join(folder, "client.mjs"), CLI], capture_output=True, timeout=300,
                           cwd=folder, env=env)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        seen = json.loads(r.stdout)
        self.assertFalse(seen["inserted"]["isError"], seen["inserted"])
        self.assertTrue(seen["bounce"]["isError"])
        self.assertRegex(seen["bounce"]["content"][0]["text"], "^" + CRASHED.format("the bounce") + "$")
        self.assertEqual(seen["before"], seen["after"])
        self.assertIn("undo", json.loads(seen["history"]["content"][0]["text"]))
        self.assertEqual(os.listdir(self.work), [])


if __name__ == "__main__":
    unittest.main()
