import json
import os
import subprocess

from clitest import CLI, CliTest, run
from test_memory_caps import folder, sanitized


class OfflineProcessMemoryTest(CliTest):
    def test_processing_a_long_clip_never_holds_it_whole(self):
        # A clip of 30 s of stereo noise (5.8 MB a channel) processed where no allocation may reach 4 MB:
        # each process renders the clip and writes its result a stretch at a time, and saves what a run
        # without the cap saves. The cap on one allocation is the sanitizer build's own; the release build
        # has no such cap to test with.
        if not sanitized():
            self.skipTest("needs the sanitizer build's cap on one allocation")
        noise = self.path("noise.wav")
        subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "24", noise, "synth", "30", "whitenoise",
                        "vol", "0.3"], check=True)
        session = self.path("s.brakel")
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": noise}), "--save", session)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(session) as f:
            tracks = json.load(f)["tracks"]
        clip = next(c["id"] for t in tracks for c in t["playlists"][t["active_playlist"]]["clips"])
        processes = [
            ("normalize", {"target_db": -1}),
            ("reverse", {}),
            ("gain", {"db": -4}),
            ("compressor", {"lookahead": 5, "threshold": -20}),
            ("varispeed", {"speed": 0.5}),
            ("time_stretch", {"ratio": 1.25}),
        ]
        for process, params in processes:
            with self.subTest(process=process):
                out = {}
                for capped in (False, True):
                    saved = self.path(f"{process}-{capped}")
                    args = ["run", "--in", session, "--cmd",
                            "duzuzevavu.process=" + json.dumps({"process": process, "params": params, "clips": [clip]}),
                            "--save", os.path.join(saved, "S")]
                    env = dict(os.environ)
                    if capped:
                        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                                               ":allocator_may_return_null=1:max_allocation_size_mb=4")
                    r = subprocess.run([CLI, *args], capture_output=True, env=env, timeout=300)
                    self.assertEqual(r.returncode, 0, r.stderr.decode())
                    self.assertIn(b'"processed":1}', r.stdout)
                    out[capped] = folder(saved)
                self.assertEqual(sorted(out[True]), sorted(out[False]))
                self.assertTrue(out[True] == out[False])
