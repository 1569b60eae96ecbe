"""External plug-ins through the command line, with the hosts' own test plug-ins: damaged plug-in files,
bundle paths that are not UTF-8, bundles that throw or crash while scanned, plug-ins that print or change
the floating-point settings, several instances rendered on parallel strips, a plug-in that follows the song
told the time of its audio behind a latent one."""
import json
import os
import shutil
import struct
import unittest
import wave

from clitest import CliTest, run

CLAP = os.environ.get("HALVORIN_TEST_CLAP")
VST3 = os.environ.get("HALVORIN_TEST_VST3")
CLAP_DIR = os.environ.get("HALVORIN_TEST_CLAP_DIR")
VST3_ROOT = os.environ.get("HALVORIN_TEST_VST3_ROOT")
CLAP_GAIN = "clap:test.gain"
VST3_GAIN = "vst3:01AB00112233445566778899AABBCCDD"


def clap_variant(name):
    """One of the CLAP host's test libraries: broken, throwing, crashing, printing or rounding."""
    return os.path.join(CLAP_DIR, f"halvorin_test_clap_{name}.so")


def listed(r, command):
    """The listing that `run --cmd command` printed."""
    for line in r.stdout.decode().splitlines():
        if line.startswith(command + ": "):
            return json.loads(line[len(command) + 2:])
    raise AssertionError(f"no {command} line in {r.stdout!r}")


@unittest.skipUnless(CLAP and VST3 and CLAP_DIR and VST3_ROOT, "the hosts' test plug-ins are not built")
class PluginTest(CliTest):
    def setUp(self):
        super().setUp()
        self.clap_dir = self.path("clap")
        self.vst3_dir = self.path("vst3")
        os.makedirs(self.clap_dir)
        os.makedirs(self.vst3_dir)
        shutil.copy(CLAP, os.path.join(self.clap_dir, "Good.clap"))
        shutil.copytree(VST3, os.path.join(self.vst3_dir, "HalvorinTest.vst3"))
        self.env = {"CLAP_PATH": self.clap_dir, "VST3_PATH": self.vst3_dir}

    def write_tone(self, name, value=0.25, frames=24000):
        """A mono 16-bit WAV holding one constant value."""
        p = self.path(name)
        with wave.open(p, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(struct.pack("<h", int(value * 32767)) * frames)
        return p

    def session_with_inserts(self, tracks):
        """Arguments that open a saved session of `tracks` tracks, each with the CLAP and the VST3 test gain."""
        tone = self.write_tone("tone.wav")
        session = self.path("s.brakel")
        imports = ["--cmd", "file.import_audio=" + json.dumps({"path": tone, "at": 0})] * tracks
        r = run("run", *imports, "--save", session)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        prefix = "file.import_audio: "
        ids = [json.loads(line[len(prefix):])["imported"][0]["track"]
               for line in r.stdout.decode().splitlines() if line.startswith(prefix)]
        self.assertEqual(len(ids), tracks)
        args = ["--in", session]
        for track in ids:
            args += ["--cmd", "mix.insert=" + json.dumps({"track": track, "plugin": CLAP_GAIN}),
                     "--cmd", "mix.insert=" + json.dumps({"track": track, "plugin": VST3_GAIN})]
        return args

    def test_damaged_plugin_files_are_skipped_and_the_rest_still_work(self):
        with open(CLAP, "rb") as f:
            head = f.read(20000)
        with open(os.path.join(self.clap_dir, "Cut.clap"), "wb") as f:
            f.write(head)
        cut = os.path.join(self.vst3_dir, "Cut.vst3", "Contents", "x86_64-linux")
        os.makedirs(cut)
        with open(os.path.join(VST3, "Contents", "x86_64-linux", "HalvorinTest.so"), "rb") as f:
            head = f.read(20000)
        with open(os.path.join(cut, "Cut.so"), "wb") as f:
            f.write(head)
        r = run("run", "--cmd", "engine.clap_plugins", "--cmd", "engine.vst3_plugins", env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        clap = listed(r, "engine.clap_plugins")
        vst3 = listed(r, "engine.vst3_plugins")
        self.assertIn(CLAP_GAIN, [d["id"] for d in clap])
        self.assertIn(VST3_GAIN, [d["id"] for d in vst3])
        self.assertEqual({d["path"] for d in clap}, {os.path.join(self.clap_dir, "Good.clap")})
        self.assertEqual({d["path"] for d in vst3}, {os.path.join(self.vst3_dir, "HalvorinTest.vst3")})
        # A session with external inserts still bounces.
        out = self.path("mix.wav")
        r = run("run", *self.session_with_inserts(1), "--bounce", out, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(os.path.getsize(out) > 44)

    def test_a_bundle_path_that_is_not_utf8_is_skipped_and_the_rest_listed(self):
        name = os.path.join(os.fsencode(self.clap_dir), b"B\xffd.clap")
        os.symlink(os.fsencode(CLAP), name)
        bundle = os.path.join(os.fsencode(self.vst3_dir), b"V\xfe.vst3")
        shutil.copytree(os.fsencode(VST3), bundle)
        r = run("run", "--cmd", "engine.clap_plugins", "--cmd", "engine.vst3_plugins", env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual({d["path"] for d in listed(r, "engine.clap_plugins")},
                         {os.path.join(self.clap_dir, "Good.clap")})
        self.assertEqual({d["path"] for d in listed(r, "engine.vst3_plugins")},
                         {os.path.join(self.vst3_dir, "HalvorinTest.vst3")})
        r = run("plugins", env=self.env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode().splitlines(), [
            f"warning: skipped: cannot load CLAP plugin {self.clap_dir}/B\ufffdd.clap: "
            "path contains invalid UTF-8 characters",
            f"warning: skipped: cannot load VST3 plugin {self.vst3_dir}/V\ufffd.vst3: "
            "path contains invalid UTF-8 characters"])

    def test_bundles_that_throw_or_crash_are_skipped_named_and_the_rest_still_work(self):
        for variant in ["initthrows", "countthrows", "crashes"]:
            shutil.copy(clap_variant(variant), os.path.join(self.clap_dir, variant.capitalize() + ".clap"))
        shutil.copytree(os.path.join(VST3_ROOT, "throws", "EntryThrows.vst3"),
                        os.path.join(self.vst3_dir, "EntryThrows.vst3"))
        r = run("run", "--cmd", "engine.clap_plugins", "--cmd", "engine.vst3_plugins", env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(CLAP_GAIN, [d["id"] for d in listed(r, "engine.clap_plugins")])
        self.assertIn(VST3_GAIN, [d["id"] for d in listed(r, "engine.vst3_plugins")])
        # `plugins` prints the built-in listing as ever and names each skipped bundle and why.
        r = run("plugins", env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, run("plugins").stdout))
        clap = f"warning: skipped: cannot load CLAP plugin {self.clap_dir}"
        self.assertEqual(r.stderr.decode().splitlines(), [
            f"{clap}/Countthrows.clap: plugin factory threw: count throws on purpose",
            f"{clap}/Crashes.clap: scanning crashed (signal 6: Aborted)",
            f"{clap}/Initthrows.clap: clap_entry.init threw: init throws on purpose",
            f"warning: skipped: cannot load VST3 plugin {self.vst3_dir}/EntryThrows.vst3: "
            "InitDll threw: module entry throws on purpose"])
        out = self.path("mix.wav")
        r = run("run", *self.session_with_inserts(1), "--bounce", out, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(os.path.getsize(out) > 44)

    def bounce_bytes(self, env, args):
        out = self.path("mix.wav")
        r = run("run", *args, "--bounce", out, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in r.stdout.decode().splitlines():  # every line ours, whatever the plug-ins print
            json.loads(line.split(": ", 1)[1] if not line.startswith("{") else line)
        with open(out, "rb") as f:
            return f.read(), r

    def test_misbehaving_plugins_bounce_the_same_bytes_as_good_ones(self):
        args = self.session_with_inserts(2)
        good, _ = self.bounce_bytes(self.env, args)
        # One that prints while it loads, creates and processes: our output stays clean, its text goes to
        # standard error. One that leaves upward rounding and flush-to-zero set: nothing else changes.
        for variant in ["prints", "rounding"]:
            shutil.copy(clap_variant(variant), os.path.join(self.clap_dir, "Good.clap"))
            got, r = self.bounce_bytes(self.env, args)
            self.assertEqual(got, good, variant)
            if variant == "prints":
                self.assertIn(b"test plug-in says hello from process", r.stderr)
        # A VST3 whose controller declares other defaults than where its processor starts plays as it starts.
        shutil.copy(CLAP, os.path.join(self.clap_dir, "Good.clap"))
        shutil.rmtree(os.path.join(self.vst3_dir, "HalvorinTest.vst3"))
        shutil.copytree(os.path.join(VST3_ROOT, "defaults", "ControllerDefaults.vst3"),
                        os.path.join(self.vst3_dir, "ControllerDefaults.vst3"))
        got, _ = self.bounce_bytes(self.env, self.session_with_inserts(2))
        self.assertEqual(got, good)

    def test_mcp_replies_stay_clean_when_a_plugin_prints(self):
        shutil.copy(clap_variant("prints"), os.path.join(self.clap_dir, "Good.clap"))
        tone = self.write_tone("tone.wav")
        out = self.path("mcp.wav")

        def call(id_, name, arguments):
            return json.dumps({"jsonrpc": "2.0", "id": id_, "method": "tools/call",
                               "params": {"name": name, "arguments": arguments}}) + "\n"
        lines = [json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                             "params": {"protocolVersion": "2024-11-05", "capabilities": {}}}) + "\n",
                 call(2, "import_audio", {"path": tone}),
                 call(3, "execute", {"command": "mix.insert", "params": {"track": "tone", "plugin": CLAP_GAIN}}),
                 call(4, "bounce_mix", {"path": out})]
        r = run("mcp", stdin="".join(lines).encode(), env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        replies = [json.loads(line) for line in r.stdout.decode().splitlines()]
        self.assertEqual([m["id"] for m in replies], [1, 2, 3, 4])
        self.assertFalse(any(m["result"].get("isError") for m in replies[1:]), replies)
        self.assertIn(b"test plug-in says hello", r.stderr)

    def test_several_instances_of_each_plugin_render_on_parallel_strips(self):
        out = self.path("mix.wav")
        r = run("run", *self.session_with_inserts(6), "--bounce", out, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        bounce = json.loads(r.stdout.decode().splitlines()[-1])
        self.assertEqual(bounce["path"], out)
        # Six tracks of 0.25, each through both gains at their defaults, are not silent.
        self.assertGreater(bounce["peak_db"], -60)

    def write_noise(self, name, frames=6000):
        """A stereo 16-bit WAV of white noise: every sample differs, so a gain off at any frame shows."""
        p = self.path(name)
        state = 99
        samples = bytearray()
        for _ in range(frames * 2):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            samples += struct.pack("<h", (state >> 8) % 60000 - 30000)
        with wave.open(p, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(bytes(samples))
        return p

    def test_stored_settings_are_heard_from_the_first_sample(self):
        # Both test gains at a stored setting (CLAP 0.25; VST3 -12 dB, automated to -20 dB, so that its
        # stored state is not where it starts), made to smooth the changes they receive while processing,
        # the VST3 one also clearing its smoothing when processing starts: every render of the reopened
        # session (bounce, range bounce, stems, commit), wherever its plug-ins run, must be the one of gains
        # that take every change at once, to the byte, from the first frame; not a glide from where they
        # start over the first 256 frames.
        session = self.path("s.brakel")
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.write_noise("noise.wav"), "at": 0}),
                "--cmd", "mix.insert=" + json.dumps({"track": "noise", "plugin": CLAP_GAIN, "params": {"1": 0.25}}),
                "--cmd", "mix.insert=" + json.dumps({"track": "noise", "plugin": VST3_GAIN, "params": {"0": -12}}),
                "--cmd", "automation.set_point=" + json.dumps({"track": "noise", "param": "plugin:b:0", "at": 0,
                                                                "value": -20}),
                "--save", session, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))

        def renders(smooth):
            tag = smooth or "plain"
            env = dict(self.env)
            if smooth:
                env.update(HALVORIN_TEST_CLAP_FAULT="smooth", HALVORIN_TEST_VST3_SMOOTH=smooth)
            out = {}
            mix, part, stems = (self.path(f"{tag}-{n}") for n in ("mix.wav", "part.wav", "stems"))
            bounce = {"bit_depth": "32f", "dither": False}
            r = run("run", "--in", session,
                    "--cmd", "file.bounce_mix=" + json.dumps(dict(bounce, path=mix)),
                    "--cmd", "file.bounce_mix=" + json.dumps(dict(bounce, path=part, start=1000, end=3000)),
                    "--cmd", "file.bounce_stems=" + json.dumps({"dir": stems, "bit_depth": "32f"}), env=env)
            self.assertEqual((r.returncode, r.stderr), (0, b""), tag)
            for name in sorted(os.listdir(stems)):
                out["stem " + name] = os.path.join(stems, name)
            committed = self.path(f"{tag}-committed.wav")
            r = run("run", "--in", session, "--cmd", 'track.commit={"tracks":["noise"]}',
                    "--cmd", "file.bounce_mix=" + json.dumps(dict(bounce, path=committed)), env=env)
            self.assertEqual((r.returncode, r.stderr), (0, b""), tag)
            out.update({"bounce": mix, "range bounce": part, "commit": committed})
            return {k: wave_frames(v) for k, v in out.items()}

        plain = renders(None)
        self.assertEqual(sorted(plain), ["bounce", "commit", "range bounce", "stem s - noise.wav"])
        for mode in ("1", "reset"):
            smooth = renders(mode)
            for kind, frames in plain.items():
                self.assertGreater(len(frames), 1000, kind)
                self.assertEqual(smooth[kind][:256], frames[:256], (mode, kind))
                self.assertEqual(smooth[kind], frames, (mode, kind))

    def test_a_plugin_behind_a_latent_one_is_told_the_time_of_its_audio(self):
        # 2 s of silence at 120 bpm. A beat probe (a test gain at its last mode: a click of 0.5 at each beat
        # of the transport its host tells it, heard as late as the latency it reports) behind latent inserts
        # on the track (a 10 ms look-ahead, then the CLAP test gain reporting 64 samples): on the track
        # itself, on the Aux the track plays into and on the Master. Told the time of its own audio, every
        # click lands on its beat, beat 0 included; told the time of the block, each would be as early as
        # the latency before it.
        silence = self.path("silence.wav")
        with wave.open(silence, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(bytes(4 * 96000))

        def cmd(command, **params):
            return ["--cmd", command + "=" + json.dumps(params)]
        cmds = (cmd("file.import_audio", path=silence, at=0) +
                cmd("track.new", kind="aux", format="stereo", name="FX") +
                cmd("track.new", kind="master", format="stereo", name="Main") +
                cmd("track.input", tracks=["FX"], input="Bx") + cmd("track.output", tracks=["silence"], output="Bx") +
                cmd("mix.insert", track="silence", slot=0, plugin="compressor",
                    params={"ratio": 1, "lookahead": 10}) +
                cmd("mix.insert", track="silence", slot=1, plugin=CLAP_GAIN))
        probes = {"CLAP": (CLAP_GAIN, {"3": 2}), "VST3": (VST3_GAIN, {"1": 2})}
        cases = [(kind, track, slot) for kind in probes for track, slot in (("silence", 2), ("FX", 0), ("Main", 0))]
        for k, (kind, track, slot) in enumerate(cases):
            plugin, params = probes[kind]
            cmds += (cmd("mix.insert", track=track, slot=slot, plugin=plugin, params=params) +
                     cmd("file.bounce_mix", path=self.path(f"{k}.wav"), bit_depth="32f", dither=False) +
                     cmd("mix.insert_remove", track=track, slot=slot))
        r = run("run", *cmds, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        for k, (kind, track, _) in enumerate(cases):
            frames = wave_frames(self.path(f"{k}.wav"))[:96000]
            self.assertEqual(len(frames), 96000)
            for channel in (0, 1):
                clicks = [i for i, f in enumerate(frames) if abs(struct.unpack_from("<f", f, 4 * channel)[0]) > 0.25]
                self.assertEqual(clicks, [0, 24000, 48000, 72000], f"the {kind} probe on {track}")


def wave_frames(path):
    """The 32-bit float samples of a WAV file, as they are stored, a frame of two channels at a time."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"data") + 8
    return [data[i:i + 8] for i in range(at, len(data) - 7, 8)]


if __name__ == "__main__":
    unittest.main()
