import json
import math
import os
import subprocess

from clitest import CliTest, run


def soxi(flag, path):
    return subprocess.run(["soxi", flag, path], capture_output=True, check=True).stdout.decode().strip()


def sox_peak(path):
    """The largest absolute sample as sox measures it."""
    r = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, check=True)
    for line in r.stderr.decode().splitlines():
        if line.startswith("Maximum amplitude"):
            top = float(line.split(":")[1])
        if line.startswith("Minimum amplitude"):
            bottom = float(line.split(":")[1])
    return max(abs(top), abs(bottom))


class BounceTest(CliTest):
    def test_demo_bounce_and_save(self):
        out, session = self.path("mix.wav"), self.path("demo.brakel")
        r = run("run", "--demo", "--bounce", out, "--start", "9", "--end", "11", "--save", session)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        bounce_line, save_line = r.stdout.decode().splitlines()
        bounce = json.loads(bounce_line)
        self.assertEqual(bounce["path"], out)
        self.assertAlmostEqual(bounce["seconds"], 2.0)
        self.assertEqual(json.loads(save_line), {"audio_files_written": 5, "path": session})
        # The file as peers read it: stereo, 48 kHz, 24-bit, exactly two seconds.
        self.assertEqual((soxi("-c", out), soxi("-r", out), soxi("-b", out), soxi("-s", out)),
                         ("2", "48000", "24", "96000"))
        self.assertEqual(bounce["bytes"], len(open(out, "rb").read()))
        self.assertLess(bounce["lufs"], 0)
        self.assertAlmostEqual(20 * math.log10(sox_peak(out)), bounce["peak_db"], delta=0.1)
        # The saved session opens again, clean.
        r = run("run", "--in", session, "--cmd", "session.inspect")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        report = json.loads(r.stdout.decode()[len("session.inspect: "):])
        self.assertEqual(report["name"], "demo")  # a saved session takes its file name
        self.assertFalse(report["dirty"])

    def test_bounce_formats_by_extension(self):
        for name, kind in [("mix.FLAC", "flac"), ("mix.aif", "aiff")]:
            out = self.path(name)
            r = run("run", "--demo", "--bounce", out, "--start", "0", "--end", "0.5")
            self.assertEqual((r.returncode, r.stderr), (0, b""), name)
            self.assertEqual(soxi("-t", out), kind)
            self.assertEqual(soxi("-s", out), "24000")
        r = subprocess.run(["flac", "-t", "-s", self.path("mix.FLAC")], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_refused_bounces_write_nothing(self):
        out = self.path("mix.mp3")
        r = run("run", "--demo", "--bounce", out, "--start", "0", "--end", "0.5")
        self.assertFails(r, "bad parameters for `file.bounce_mix`: cannot write `mp3` files "
                            "(supported: wav, aif, aiff, flac)")
        r = run("run", "--bounce", self.path("x.wav"), "--start", "0", "--end", "14401")
        self.assertFails(r, "bad parameters for `file.bounce_mix`: bounces are limited to 4 hours")
        self.assertFalse(os.path.exists(out) or os.path.exists(self.path("x.wav")))
