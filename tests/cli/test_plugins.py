"""External plug-ins through the command line, with the hosts' own test plug-ins: damaged plug-in files,
bundle paths that are not UTF-8, several instances rendered on parallel strips."""
import json
import os
import shutil
import struct
import unittest
import wave

from clitest import CliTest, run

CLAP = os.environ.get("HALVORIN_TEST_CLAP")
VST3 = os.environ.get("HALVORIN_TEST_VST3")
CLAP_GAIN = "clap:test.gain"
VST3_GAIN = "vst3:01AB00112233445566778899AABBCCDD"


def listed(r, command):
    """The listing that `run --cmd command` printed."""
    for line in r.stdout.decode().splitlines():
        if line.startswith(command + ": "):
            return json.loads(line[len(command) + 2:])
    raise AssertionError(f"no {command} line in {r.stdout!r}")


@unittest.skipUnless(CLAP and VST3, "the hosts' test plug-ins are not built")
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

    def test_a_bundle_path_that_is_not_utf8_is_an_error_of_the_listing(self):
        name = os.path.join(os.fsencode(self.clap_dir), b"B\xffd.clap")
        os.symlink(os.fsencode(CLAP), name)
        r = run("run", "--cmd", "engine.clap_plugins", env=self.env)
        shown = os.path.join(self.clap_dir, "B\ufffdd.clap")
        self.assertFails(r, f"engine.clap_plugins: {shown}: path contains invalid UTF-8 characters")

        bundle = os.path.join(os.fsencode(self.vst3_dir), b"V\xfe.vst3")
        shutil.copytree(os.fsencode(VST3), bundle)
        shutil.rmtree(os.path.join(self.vst3_dir, "HalvorinTest.vst3"))
        r = run("run", "--cmd", "engine.vst3_plugins", env=self.env)
        shown = os.path.join(self.vst3_dir, "V\ufffd.vst3")
        self.assertFails(r, f"engine.vst3_plugins: {shown}: path contains invalid UTF-8 characters")

    def test_several_instances_of_each_plugin_render_on_parallel_strips(self):
        out = self.path("mix.wav")
        r = run("run", *self.session_with_inserts(6), "--bounce", out, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        bounce = json.loads(r.stdout.decode().splitlines()[-1])
        self.assertEqual(bounce["path"], out)
        # Six tracks of 0.25, each through both gains at their defaults, are not silent.
        self.assertGreater(bounce["peak_db"], -60)


if __name__ == "__main__":
    unittest.main()
