import json

from clitest import CliTest, run
from test_mcp import call, serve

TRACKS = ["Kick", "Snare", "Hats", "Bass", "Pad", "Keys", "Lead", "Verb", "Master 1"]


class DemoTest(CliTest):
    def test_run_and_script_open_the_demo_session(self):
        script = self.write("s.txt", 'clip.inspect {"clip": 4}\n')
        for args in [["run", "--demo", "--inspect"], ["run", "--sample", "--inspect"],
                     ["script", script, "--demo", "--inspect"], ["script", script, "--sample", "--inspect"]]:
            r = run(*args)
            self.assertEqual((r.returncode, r.stderr), (0, b""), args)
            text = r.stdout.decode()
            report = json.loads(text[text.index("\n{") + 1:] if text.startswith("clip.") else text)
            self.assertEqual(report["name"], "Midnight Groove", args)
            self.assertEqual([t["name"] for t in report["tracks"]], TRACKS, args)
            self.assertFalse(report["dirty"], args)
            self.assertEqual(report["length_samples"], 2682432, args)
            self.assertEqual([m["name"] for m in report["markers"]], ["Intro", "Verse", "Chorus", "Outro"])
            if args[0] == "script":
                first = text.splitlines()[0]
                self.assertTrue(first.startswith("clip.inspect: {"), first)
                clip = json.loads(first[len("clip.inspect: "):])
                self.assertEqual((clip["name"], clip["start"], clip["end"], clip["offset"]),
                                 ("Kick", 443077, 1329231, 443077))

    def test_mcp_serves_the_demo_session(self):
        status, replies, err = serve([
            call(1, "initialize"),
            call(2, "resources/read", {"uri": "halvorin://session"}),
        ], "--demo")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(replies[0]["result"]["instructions"].endswith(
            "\nBackend: headless engine, session `Midnight Groove`."))
        session = json.loads(replies[1]["result"]["contents"][0]["text"])
        self.assertEqual([t["name"] for t in session["tracks"]], TRACKS)
