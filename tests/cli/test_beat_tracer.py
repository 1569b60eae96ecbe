"""The beat tracer end to end: a click track written here, imported as a user would, and the onsets it reports
compared sample for sample with where the clicks are in the file."""
import json
import wave

from clitest import CliTest, run

RATE = 48000
BEAT = RATE // 2  # a click every half second: 120 bpm
FRAMES = 4 * RATE


def pcm_wav(path, channels, bits, first):
    """Integer PCM at RATE: one full-scale sample on every channel at `first` and every BEAT after it,
    silence elsewhere."""
    width = bits // 8
    full = (1 << (bits - 1)) - 1
    silent, click = bytes(width * channels), full.to_bytes(width, "little", signed=True) * channels
    data = bytearray(silent * FRAMES)
    for at in range(first, FRAMES, BEAT):
        data[at * width * channels:(at + 1) * width * channels] = click
    with wave.open(path, "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(width)
        f.setframerate(RATE)
        f.writeframes(data)


class BeatTracerTest(CliTest):
    def test_onsets_land_on_the_clicks_of_an_imported_file(self):
        # (channels, bits, first click, clip position, beats). Analysis starts at the range start and its first
        # frame counts no rise, so the first click of each file here, close to that start, is not reported. A
        # click one sample in (as a sine burst starting at phase zero makes) is reported one sample in.
        cases = [
            (1, 16, 0, 0, [BEAT * k for k in range(1, 8)]),
            (2, 24, 1, 0, [BEAT * k + 1 for k in range(1, 8)]),
            (1, 16, 0, 1000, [BEAT * k + 1000 for k in range(1, 8)]),
        ]
        for channels, bits, first, at, beats in cases:
            with self.subTest(channels=channels, bits=bits, first=first, at=at):
                # The import makes a track named after the file, which the tracer is given by name.
                track = f"clicks-{channels}-{bits}-{first}"
                path = self.path(track + ".wav")
                pcm_wav(path, channels, bits, first)
                r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": path, "at": at}),
                        "--cmd", "event.beat_tracer=" + json.dumps({"tracks": [track], "start": 0,
                                                                   "end": at + FRAMES}))
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                name, _, reply = r.stdout.decode().splitlines()[-1].partition(": ")
                self.assertEqual(name, "event.beat_tracer")
                got = json.loads(reply)
                self.assertEqual(got, {"beats": beats, "count": len(beats), "bpm": 120.0, "separated": 0})
