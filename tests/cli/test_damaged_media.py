import json
import os
import re
import struct
import subprocess

from clitest import CliTest, run
from test_session_files import SESSION_TEMPLATE


def float_wav_frames(path):
    """The samples of a 32-bit float WAV file we wrote, as (channels, list of frames as tuples of floats)."""
    with open(path, "rb") as f:
        data = f.read()
    at, channels, samples = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if tag == b"fmt ":
            channels = struct.unpack("<H", body[2:4])[0]
        elif tag == b"data":
            samples = struct.unpack(f"<{len(body) // 4}f", body)
        at += 8 + size + (size & 1)
    return channels, [samples[i:i + channels] for i in range(0, len(samples), channels)]


class DamagedFlacTest(CliTest):
    """FLAC checks every frame: a damaged one is an error naming the file and where the frame begins, in
    convert, import and open alike; never a silently shorter file whose later audio moves earlier."""

    def make_damaged(self):
        wav = self.path("noise.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "3", "whitenoise",
                        "vol", "0.5"], check=True)
        good = self.path("good.flac")
        subprocess.run(["flac", "-s", "-f", "-o", good, wav], check=True)
        with open(good, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x01
        return good, self.write("bad.flac", bytes(data))

    def assert_names_the_frame(self, text, path):
        # The file as it was named, or (import) by its name.
        found = re.search(re.escape(os.path.basename(path)) + r": malformed audio: damaged FLAC frame at sample (\d+): ",
                          text)
        self.assertIsNotNone(found, text)
        sample = int(found.group(1))
        # flac writes frames of 4096 samples; the middle byte lies in a frame well inside the 3 s.
        self.assertEqual(sample % 4096, 0, text)
        self.assertTrue(4096 * 10 < sample < 3 * 48000 - 4096 * 10, text)

    def test_convert_import_and_open_refuse_a_damaged_frame(self):
        good, bad = self.make_damaged()
        r = run("convert", good, self.path("good.wav"))
        self.assertEqual((r.returncode, r.stderr), (0, b""))

        out = self.path("o.wav")
        r = run("convert", bad, out)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assert_names_the_frame(r.stderr.decode(), bad)
        self.assertFalse(os.path.exists(out))

        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": bad}))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assert_names_the_frame(r.stderr.decode(), bad)

        doc = json.loads(SESSION_TEMPLATE)
        doc["sources"] = [{"id": 1, "name": "bad", "path": bad, "channels": 2, "frames": 144000,
                           "sample_rate": 48000, "format": "Flac", "time_reference": 0, "unsaved": False}]
        doc["next_id"] = 100
        session = self.write("s.brakel", json.dumps(doc))
        r = run("info", session)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.decode().startswith("warning: missing media: "), r.stderr)
        self.assert_names_the_frame(r.stderr.decode(), bad)


class ChainedOggTest(CliTest):
    def test_a_chained_ogg_is_its_links_joined(self):
        links = []
        for name, seconds, noise in (("a", "1.1", "whitenoise"), ("b", "0.73", "pinknoise")):
            wav = self.path(name + ".wav")
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", seconds,
                            noise, "vol", "0.4"], check=True)
            oga = self.path(name + ".oga")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libvorbis", "-q:a", "3", oga],
                           check=True)
            links.append(oga)
        chained = self.path("ab.oga")
        with open(chained, "wb") as out:
            for oga in links:
                with open(oga, "rb") as f:
                    out.write(f.read())
        decoded = []
        for oga in links + [chained]:
            wav = oga[:-4] + ".dec.wav"
            r = run("convert", oga, wav, "--bit-depth", "32f")
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            decoded.append(float_wav_frames(wav))
        (ca, a), (cb, b), (cab, ab) = decoded
        self.assertEqual((ca, cb, cab), (2, 2, 2))
        # Each link exactly as long as its source (its last page says so).
        self.assertEqual((len(a), len(b)), (48510, 32193))
        self.assertEqual(len(ab), len(a) + len(b))
        self.assertTrue(ab == a + b, "the chained file is not its links' audio joined")
        r = run("info", chained)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(str(len(a) + len(b)), r.stdout.decode())
