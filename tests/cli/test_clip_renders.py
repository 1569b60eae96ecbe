"""The commands that render a track's clips (gain and effects renders, strip silence, separate at transients,
consolidate) give the same results to the bit as they gave when every clip was rendered over the whole
track: on a small session of noise bursts with true silence between them, clips sharing a file and clips
with files of their own, fades, gain, an envelope, and clip effects (gain, an equaliser whose low band rings
on after its clip, a compressor with look-ahead). Each command's reply, the clips it leaves and the samples
they play are held against digests taken from those renders."""
import hashlib
import json
import os
import struct

from clitest import CliTest, run

RATE = 48000

# sha256 of each command's reply, clips and samples (first 16 hex digits), as the whole-track renders gave
# (the gain and effects renders with the fades of clips that have effects played into their audio).
EXPECTED = {
    "clip.gain_render": "a5425a9e77ce6c99",
    "clip.effects_render": "a5425a9e77ce6c99",
    "edit.strip_silence": "da0d361df578e67d",
    "edit.separate_at_transients": "a01f8f78b8028429",
    "edit.consolidate": "1b7a63935461d7a0",
}

COMMANDS = {
    "clip.gain_render": "clip.gain_render",
    "clip.effects_render": "clip.effects_render",
    "edit.strip_silence": 'edit.strip_silence={"min_length_ms":1,"pad_before_ms":0,"pad_after_ms":0}',
    "edit.separate_at_transients": "edit.separate_at_transients",
    "edit.consolidate": "edit.consolidate",
}


def bursts(frames, seed):
    """Stereo 24-bit sample values: bursts of white noise near full scale with true silence between them."""
    state = seed * 0x9E3779B97F4A7C15 + 1
    out = []
    for i in range(frames):
        loud = (i // 1700) % 3 != 2
        for _ in range(2):
            state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
            out.append(((state >> 40) - (1 << 23)) * 15 // 16 if loud else 0)
    return out


def write_wav24(path, values):
    data = b"".join(struct.pack("<i", v)[:3] for v in values)
    fmt = struct.pack("<HHIIHH", 1, 2, RATE, RATE * 6, 6, 24)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def wav_values(path):
    """The samples of a WAV file as exact floats (integers over their full scale), however it is coded."""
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
        kind = "f" if bits == 32 else "d"
        return list(struct.unpack("<%d%s" % (len(data) // (bits // 8), kind), data))
    width = bits // 8
    return [int.from_bytes(data[k:k + width], "little", signed=True) / float(1 << (bits - 1))
            for k in range(0, len(data), width)]


class ClipRendersTest(CliTest):
    def session(self):
        """The session file: one track of seven clips, four cut from one file, three with a file each."""
        paths = []
        for k, frames in enumerate([60000, 9000, 9000, 9000]):
            paths.append(self.path("n%d.wav" % k))
            write_wav24(paths[-1], bursts(frames, k + 1))
        base = self.path("base/s.brakel")
        os.makedirs(os.path.dirname(base))
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"paths": paths}), "--save", base)
        self.assertEqual((r.returncode, r.stderr), (0, b""), r.stdout)
        with open(base) as f:
            s = json.load(f)
        track = next(t for t in s["tracks"] if t["playlists"][t["active_playlist"]]["clips"])
        template = json.dumps(track["playlists"][track["active_playlist"]]["clips"][0])
        for t in s["tracks"]:
            for p in t["playlists"]:
                p["clips"] = []
        sources = [src["id"] for src in s["sources"]]
        next_id = s["next_id"]
        clips = []

        def clip(source, start, length, offset, **extra):
            nonlocal next_id
            c = json.loads(template)
            c.update(id=next_id, name="c%d" % next_id, start=start, length=length)
            c["content"]["Audio"] = {"source": source, "offset": offset}
            c.update(extra)
            next_id += 1
            clips.append(c)
            return c["id"]

        fade = lambda n, shape: {"len": n, "shape": shape}
        clip(sources[0], 100, 5000, 300, fade_in=fade(400, "SCurve"), fade_out=fade(900, "Exponential"))
        gain = clip(sources[0], 4090, 3000, 20000, gain_db=-4.5)
        clip(sources[1], 8191, 4000, 100, gain_env=[[0, 0.0], [1500, -12.0], [1501, 3.0], [3999, -30.0]])
        eq = clip(sources[0], 12288, 2500, 40000)
        comp = clip(sources[2], 13000, 4500, 2000, fade_out=fade(1000, "Linear"))
        both = clip(sources[3], 20000, 3500, 50, gain_db=2.0)
        clip(sources[0], 26000, 6000, 7000, fade_in=fade(6000, "EqualPower"))
        track["playlists"][track["active_playlist"]]["clips"] = clips
        values = s["edit"].setdefault("values", {})
        for c, name, v in [(gain, "gain", -6.0), (eq, "eq.low_shelf_gain", 12.0), (eq, "eq.low_shelf_freq", 40.0),
                           (comp, "comp.threshold", -30.0), (comp, "comp.lookahead", 5.0),
                           (comp, "comp.makeup", 6.0), (both, "eq.low_mid_gain", 8.0),
                           (both, "comp.threshold", -40.0), (both, "comp.lookahead", 2.0), (both, "gain", -3.0)]:
            values["clip_fx.%d.%s" % (c, name)] = v
        s["next_id"] = next_id
        s["edit"]["selected_clips"] = [c["id"] for c in clips]
        s["edit"]["selected_tracks"] = [track["id"]]
        s["edit"]["selection"] = {"start": 0, "end": 32000}
        session = self.path("base/clips.brakel")
        with open(session, "w") as f:
            json.dump(s, f)
        return session

    def digest(self, reply, saved):
        """The reply, the clips of every track and the samples each plays (its whole source), hashed."""
        folder = os.path.dirname(saved)
        with open(saved) as f:
            s = json.load(f)
        paths = {src["id"]: os.path.join(folder, src["path"]) for src in s["sources"]}
        audio = lambda source: hashlib.sha256(repr(wav_values(paths[source])).encode()).hexdigest()
        clips = []
        for t in s["tracks"]:
            for c in t["playlists"][t["active_playlist"]]["clips"]:
                a = c["content"].get("Audio")
                clips.append([c["start"], c["length"], c["gain_db"], c["gain_env"], c["fade_in"], c["fade_out"],
                              c["muted"], a and [a["offset"], audio(a["source"])]])
        fx = sorted(k for k in s["edit"].get("values", {}) if k.startswith("clip_fx."))
        text = json.dumps([reply, clips, len(fx)], sort_keys=True)
        return hashlib.sha256(text.encode()).hexdigest()[:16]

    def test_results_are_those_of_whole_track_renders(self):
        session = self.session()
        got = {}
        for name, spec in COMMANDS.items():
            saved = self.path("%s/s.brakel" % name)
            os.makedirs(os.path.dirname(saved))
            r = run("run", "--in", session, "--cmd", spec, "--save", saved)
            self.assertEqual((r.returncode, r.stderr), (0, b""), name)
            reply = r.stdout.decode().splitlines()[0]
            self.assertTrue(reply.startswith(name + ": "), reply)
            got[name] = self.digest(json.loads(reply[len(name) + 2:]), saved)
        if os.environ.get("HALVORIN_PRINT_DIGESTS"):
            print(json.dumps(got, indent=4))
        self.assertEqual(got, EXPECTED)
