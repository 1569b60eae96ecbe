"""Audio over full scale through the float writers: session media, clip group audio, float bounces and
`convert --bit-depth 32f` keep it; integer files stop at full scale."""
import glob
import json
import math
import os
import struct

from clitest import CliTest, run

RATE = 48000


def float_wav(path, samples):
    """A mono 32-bit float WAV of the given samples."""
    data = struct.pack("<%df" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 3, 1, RATE, RATE * 4, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def wav_samples(path):
    """(format code, bits, interleaved samples) of a WAV file: floats as floats, integers scaled to -1..1."""
    with open(path, "rb") as f:
        b = f.read()
    pos, code, bits, data = 12, None, None, None
    while pos + 8 <= len(b):
        cid, size = b[pos:pos + 4], struct.unpack("<I", b[pos + 4:pos + 8])[0]
        body = b[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            code, bits = struct.unpack("<H", body[0:2])[0], struct.unpack("<H", body[14:16])[0]
            if code == 0xFFFE:
                code = struct.unpack("<H", body[24:26])[0]
        if cid == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if code == 3:
        return code, bits, list(struct.unpack("<%df" % (len(data) // 4), data))
    assert bits == 16, bits
    return code, bits, [v / 32768.0 for v in struct.unpack("<%dh" % (len(data) // 2), data)]


def peak(samples):
    return max(abs(x) for x in samples)


def hot_samples():
    # A sine peaking at 2.0 (6 dB over full scale), rounded to 32-bit floats.
    raw = [2.0 * math.sin(2 * math.pi * 440 * i / RATE) for i in range(4800)]
    return list(struct.unpack("<4800f", struct.pack("<4800f", *raw)))


def replies(r):
    """The JSON replies of `run --cmd ...`, by command id."""
    out = {}
    for line in r.stdout.decode().splitlines():
        name, _, rest = line.partition(": ")
        out[name] = json.loads(rest)
    return out


class FloatAudioTest(CliTest):
    def setUp(self):
        super().setUp()
        self.hot = self.path("hot.wav")
        float_wav(self.hot, hot_samples())

    def media(self, folder):
        """Every media file of a saved session, by file name, as samples."""
        files = sorted(glob.glob(os.path.join(folder, "Audio Files", "*.wav")))
        return {os.path.basename(p): wav_samples(p)[2] for p in files}

    def test_session_audio_over_full_scale_survives_save_open_save_open(self):
        # Three sources: the import itself, a copy processed +12 dB, and a copy with +6 dB of clip gain baked.
        first = self.path("one/Song.brakel")
        os.makedirs(os.path.dirname(first))
        imports = json.dumps({"paths": [self.hot, self.hot, self.hot]})
        r = run("run", "--cmd", "file.import_audio=" + imports, "--cmd", "session.inspect")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        clips = [c["id"] for t in replies(r)["session.inspect"]["tracks"] for c in t["clips"]]
        self.assertEqual(len(clips), 3)
        process = json.dumps({"process": "gain", "params": {"db": 12}, "clips": [clips[1]]})
        gain = json.dumps({"clips": [clips[2]], "db": 6})
        r = run("run", "--cmd", "file.import_audio=" + imports,
                "--cmd", "duzuzevavu.process=" + process,
                "--cmd", "clip.gain=" + gain,
                "--cmd", "clip.gain_render=" + json.dumps({"clips": [clips[2]]}),
                "--cmd", "file.export_clip_groups=" + json.dumps({"path": self.path("Group"), "clips": clips}),
                "--save", first)
        self.assertEqual((r.returncode, r.stderr), (0, b""), r.stdout)

        saved = self.media(self.path("one"))
        top = peak(hot_samples())
        peaks = sorted(peak(s) for s in saved.values())
        for got, gain_db in zip(peaks, [0, 6, 12]):
            self.assertAlmostEqual(got, top * 10 ** (gain_db / 20), delta=1e-3)
        self.assertIn(hot_samples(), list(saved.values()))
        group = [wav_samples(p)[2] for p in glob.glob(self.path("Group Audio/*.wav"))]
        self.assertEqual(sorted(peak(s) for s in group), peaks)

        # Open and save into another folder (every file written again), then open that copy and save it once
        # more: each generation holds the same samples.
        second, third = self.path("two/Song.brakel"), self.path("three/Song.brakel")
        for src, dst in [(first, second), (second, third)]:
            os.makedirs(os.path.dirname(dst))
            r = run("run", "--in", src, "--save", dst)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertEqual(json.loads(r.stdout)["audio_files_written"], 3)
        for folder in ("two", "three"):
            again = self.media(self.path(folder))
            self.assertEqual(sorted(again.values()), sorted(saved.values()), folder)

    def test_float_bounce_and_convert_keep_overs_integer_outputs_clamp(self):
        bounce = json.dumps({"path": self.path("mix.wav"), "bit_depth": "32f", "start": 0, "end": 4800})
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": self.hot}),
                "--cmd", "file.bounce_mix=" + bounce)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        reply = replies(r)["file.bounce_mix"]
        code, _, mixed = wav_samples(self.path("mix.wav"))
        self.assertEqual(code, 3)
        self.assertGreater(peak(mixed), 1.0)
        self.assertAlmostEqual(reply["peak_db"], 20 * math.log10(peak(mixed)), places=4)

        for depth, code, top in [("32f", 3, 2.0), ("32", 3, 2.0), ("16", 1, 1.0)]:
            out = self.path("c%s.wav" % depth)
            r = run("convert", self.hot, out, "--bit-depth", depth)
            self.assertEqual((r.returncode, r.stderr), (0, b""), depth)
            got_code, _, samples = wav_samples(out)
            self.assertEqual((got_code, peak(samples)), (code, top), depth)
            if code == 3:
                self.assertEqual(samples, hot_samples())

    def test_bounce_longer_than_one_render_is_refused_and_writes_nothing(self):
        # 100 minutes of stereo: inside four hours, beyond the 268435456 frames one stereo render holds.
        out = self.path("long.wav")
        r = run("run", "--bounce", out, "--start", "0", "--end", "6000")
        self.assertFails(r, "bad parameters for `file.bounce_mix`: bounce of 288000000 frames x 2 channels "
                            "exceeds the renderer's limit of 268435456 frames")
        self.assertFalse(os.path.exists(out))
