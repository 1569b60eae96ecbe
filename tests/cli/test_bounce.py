import ctypes
import glob
import json
import math
import os
import random
import struct
import subprocess
import wave

import numpy
from scipy.signal import lfilter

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


def float_wav(path):
    """The channels of a 32-bit float WAV file, as numpy arrays."""
    with open(path, "rb") as f:
        data = f.read()
    channels = struct.unpack_from("<H", data, data.index(b"fmt ") + 10)[0]
    at = data.index(b"data") + 8
    size = struct.unpack_from("<I", data, at - 4)[0]
    return numpy.frombuffer(data[at:at + size], dtype="<f4").astype(numpy.float64).reshape(-1, channels).T


def pages_cached(path, start, end):
    """How many pages of bytes [start, end) of the file the system's cache holds, seen without reading them."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    page = os.sysconf("SC_PAGE_SIZE")
    size = os.path.getsize(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        at = libc.mmap(None, size, 1, 1, fd, 0)  # PROT_READ, MAP_SHARED
        assert at not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
    finally:
        os.close(fd)
    try:
        first = start // page * page
        n = end - first
        vec = ctypes.create_string_buffer((n + page - 1) // page)
        assert libc.mincore(at + first, n, vec) == 0, os.strerror(ctypes.get_errno())
        return sum(b & 1 for b in vec.raw)
    finally:
        libc.munmap(at, size)


def bs1770_integrated(channels):
    """Integrated loudness of 48 kHz audio straight from the recommendation: the published K-weighting
    coefficients, every 400 ms gating block, the absolute gate, then the relative one 10 LU below."""
    shelf = ([1.53512485958697, -2.69169618940638, 1.19839281085285], [1.0, -1.69065929318241, 0.73248077421585])
    high = ([1.0, -2.0, 1.0], [1.0, -1.99004745483398, 0.99007225036621])
    weighted = [lfilter(*high, lfilter(*shelf, c)) for c in channels]
    starts = range(0, len(weighted[0]) - 19200 + 1, 4800)
    powers = numpy.array([sum(numpy.mean(y[s:s + 19200] ** 2) for y in weighted) for s in starts])
    lufs = -0.691 + 10 * numpy.log10(powers)
    kept = powers[lufs > -70]
    threshold = -0.691 + 10 * numpy.log10(kept.mean()) - 10
    return -0.691 + 10 * numpy.log10(powers[lufs > threshold].mean())


class BounceTest(CliTest):
    def test_a_hot_mix_is_measured_as_the_recommendation_integrates_it(self):
        # A second of stereo noise at 0.5 peak with its clip 30 and 36 dB up: a float bounce keeps it, and
        # its loudness is that of the file measured directly, never "silence".
        noise = self.path("n.wav")
        rng = random.Random(64)
        with wave.open(noise, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(struct.pack("<96000h", *(rng.randint(-16384, 16383) for _ in range(96000))))
        for gain in (30, 36):
            out = self.path(f"g{gain}.wav")
            r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": noise}),
                    "--cmd", "clip.gain=" + json.dumps({"clips": [3], "db": gain}),
                    "--cmd", "file.bounce_mix=" + json.dumps({"path": out, "bit_depth": "32f", "start": 0,
                                                              "end": 48000}))
            self.assertEqual((r.returncode, r.stderr), (0, b""), gain)
            bounce = json.loads(r.stdout.decode().splitlines()[-1][len("file.bounce_mix: "):])
            self.assertAlmostEqual(bounce["peak_db"], gain - 6.02, delta=0.1)
            self.assertAlmostEqual(bounce["lufs"], bs1770_integrated(float_wav(out)), delta=0.001, msg=gain)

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

    def test_an_import_rendered_in_the_same_run_is_read_past_the_cache_it_was_written_past(self):
        # The copy of a long import is written past the system's cache; a bounce right after reads it back
        # the same way, rather than filling as many fresh pages of the cache as the copy has bytes.
        source = self.path("take.wav")
        subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "24", source, "synth", "25",
                        "whitenoise"], check=True)
        scratch = self.path("scratch")
        os.mkdir(scratch)
        try:
            os.close(os.open(source, os.O_RDONLY | os.O_DIRECT))
        except OSError:
            self.skipTest("the file system here reads nothing past its cache")
        script = self.write("import.txt", f'file.import_audio {json.dumps({"path": source})}\n')

        def cached_after(*bounce):
            """The pages of the saved copy in the cache after importing, maybe bouncing, and saving."""
            folder = self.path(f"s{len(bounce)}")
            r = run("script", script, *bounce, "--save", os.path.join(folder, "S.brakel"), env={"TMPDIR": scratch})
            self.assertEqual(r.returncode, 0, r.stderr)
            (copy,) = glob.glob(os.path.join(folder, "Audio Files", "*.wav"))
            self.assertGreater(os.path.getsize(copy), 9_000_000)
            return pages_cached(copy, 0, os.path.getsize(copy))

        # The bounce brings no more of the copy into the cache than the import and the save alone left there.
        alone = cached_after()
        self.assertEqual(cached_after("--bounce", self.path("one.wav")), alone)
        # What was heard is what the saved session plays.
        r = run("run", "--in", self.path("s2/S.brakel"), "--bounce", self.path("two.wav"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("one.wav"), "rb") as a, open(self.path("two.wav"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_refused_bounces_write_nothing(self):
        out = self.path("mix.mp3")
        r = run("run", "--demo", "--bounce", out, "--start", "0", "--end", "0.5")
        self.assertFails(r, "bad parameters for `file.bounce_mix`: cannot write `mp3` files "
                            "(supported: wav, aif, aiff, flac)")
        r = run("run", "--bounce", self.path("x.wav"), "--start", "0", "--end", "14401")
        self.assertFails(r, "bad parameters for `file.bounce_mix`: bounces are limited to 4 hours")
        self.assertFalse(os.path.exists(out) or os.path.exists(self.path("x.wav")))
