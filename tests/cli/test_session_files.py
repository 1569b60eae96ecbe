import json
import os
import subprocess

from clitest import CliTest, run

class SessionFileTest(CliTest):
    def write_session(self, name, sources, version=1):
        doc = json.loads(SESSION_TEMPLATE)
        doc["format_version"] = version
        doc["sources"] = sources
        doc["next_id"] = 100
        path = self.path(name)
        with open(path, "w") as f:
            json.dump(doc, f, indent=2)
        return path

    def source(self, ident, name, path):
        return {"id": ident, "name": name, "path": path, "channels": 1, "frames": 4800, "sample_rate": 48000,
                "format": "Wav", "time_reference": 0, "unsaved": False}

    def make_tone(self):
        os.makedirs(self.path("Audio Files"), exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", self.path("Audio Files/tone.wav"),
                        "synth", "0.1", "sine", "440", "vol", "0.5"], check=True)

    def test_info_reports_a_session_and_warns_of_missing_media(self):
        self.make_tone()
        path = self.write_session("Song.brakel", [self.source(1, "tone", "Audio Files/tone.wav"),
                                                  self.source(2, "gone", "Audio Files/gone.wav")])
        r = run("info", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("SESSION NAME:\tSong", out)
        self.assertIn("# OF AUDIO FILES:\t2", out)
        self.assertEqual(r.stderr.decode(),
                         "warning: missing media: " + self.path("Audio Files/gone.wav")
                         + ": No such file or directory (os error 2)\n")

    def test_run_opens_the_session_given_with_in(self):
        self.make_tone()
        path = self.write_session("Song.brakel", [self.source(1, "tone", "Audio Files/tone.wav")])
        r = run("run", "--in", path, "--cmd", "session.inspect")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        line = r.stdout.decode()
        report = json.loads(line[len("session.inspect: "):])
        self.assertEqual(report["path"], path)
        self.assertFalse(report["dirty"])
        self.assertEqual([s["name"] for s in report["sources"]], ["tone"])

    def test_unusual_meters_open_save_and_bounce_and_only_zeros_are_refused(self):
        # Files with meters outside what the meter commands set (5/3, 65/4, 4/128) opened before zeros were
        # refused, and must keep opening: with the click on, bars and beats are counted with them.
        for meters in ([[0, 5, 3]], [[0, 4, 4], [3840, 65, 4]], [[0, 4, 128], [7680, 7, 12]]):
            with self.subTest(meters=meters):
                path = self.write_session("Odd.brakel", [])
                with open(path) as f:
                    doc = json.load(f)
                doc["tempo"]["meters"] = [{"tick": t, "numerator": n, "denominator": d} for t, n, d in meters]
                doc["edit"]["click"] = True
                with open(path, "w") as f:
                    json.dump(doc, f)
                again = self.path("Again.brakel")
                r = run("run", "--in", path, "--bounce", self.path("mix.wav"), "--start", "0", "--end", "2",
                        "--save", again)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                with open(again) as f:
                    self.assertEqual([[m["tick"], m["numerator"], m["denominator"]]
                                      for m in json.load(f)["tempo"]["meters"]], meters)
                r = run("info", again)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
        for meter, field in (([0, 4, 0], "denominator"), ([0, 0, 3], "numerator")):
            path = self.write_session("Zero.brakel", [])
            with open(path) as f:
                doc = json.load(f)
            doc["tempo"]["meters"] = [{"tick": meter[0], "numerator": meter[1], "denominator": meter[2]}]
            with open(path, "w") as f:
                json.dump(doc, f)
            r = run("info", path)
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"invalid meter {meter[1]}/{meter[2]} at `tempo.meters[0].{field}`", r.stderr.decode())

    def test_refused_sessions(self):
        newer = self.write_session("New.brakel", [], version=9)
        r = run("info", newer)
        self.assertFails(r, "session file version 9 is newer than this Halvorin supports")
        r = run("run", "--in", newer, "--cmd", "engine.history")
        self.assertFails(r, "session file version 9 is newer than this Halvorin supports")
        junk = self.path("junk.brakel")
        with open(junk, "w") as f:
            f.write("[1, 2")
        r = run("info", junk)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"halvorin-cli: not a Halvorin session: "), r.stderr)
        r = run("info", self.path("absent.brakel"))
        self.assertFails(r, self.path("absent.brakel") + ": No such file or directory (os error 2)")


SESSION_TEMPLATE = r'''{"format_version":1,"name":"Song","sample_rate":48000,"bit_depth":"Int24","frame_rate":"Fps30","timecode_start":0,"tempo":{"tempos":[{"tick":0,"bpm":120.0}],"meters":[{"tick":0,"numerator":4,"denominator":4}]},"key_signatures":[],"tracks":[],"sources":[],"videos":[],"busses":[],"outputs":[{"name":"Out 1-2","first_channel":0,"format":"Stereo"}],"markers":[],"groups":[],"edit":{"tool":"Smart","edit_mode":"Slip","selection":{"start":0,"end":0},"selected_tracks":[],"selected_clips":[],"selected_sources":[],"playhead":0,"grid":{"Note":{"value":"Sixteenth","dotted":false,"triplet":false}},"nudge":{"Seconds":1.0},"grid_lines":true,"main_counter":"MinSecs","sub_counter":"Samples","zoom":{"samples_per_px":1024.0,"scroll":0,"waveform_zoom":1.0,"presets":[64.0,256.0,1024.0,4096.0,16384.0]},"rulers":["bars_beats","min_secs","tempo","meter","markers"],"link_timeline_edit":true,"link_track_edit":false,"insertion_follows_playback":false,"loop_playback":false,"pre_post_roll":false,"pre_roll":96000,"post_roll":96000,"tab_to_transient":false,"automation_follows_edit":true,"markers_follow_edit":false,"layered_editing":false,"mirrored_midi":false,"click":false,"countoff":false,"countoff_bars":2,"midi_merge":false,"record_mode":"normal","loop_record":false,"briskpunch":false,"scrolling":"page","solo_mode":"sip","pre_fader_metering":false,"delay_compensation":true,"keyboard_focus":"commands","timeline_selection":{"start":0,"end":0},"flags":["view.clip.gain_line","view.clip.name","view.clip.overlap_shadows","view.marker.ruler_lines","waveform.peak"],"values":{}},"next_id":1,"comments":"","midi_originals":{}}'''
