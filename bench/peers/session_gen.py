"""Writes the large sessions the peer rows open, starting from small sessions the CLI saved itself, so the
generated files are in the form the program writes.

    session_gen.py audio BASE OUT FILE...     one track of BASE per file, each clip playing its whole file
    session_gen.py clips BASE OUT TRACKS CLIPS  TRACKS copies of BASE's track, each with CLIPS copies of its clip
"""
import copy
import json
import sys


def load(path):
    with open(path) as f:
        return json.load(f)


def save(doc, path):
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)


def audio(base, out, files):
    doc = load(base)
    track, source = doc["tracks"][0], doc["sources"][0]
    doc["tracks"], doc["sources"] = [], []
    next_id = doc["next_id"]
    for k, path in enumerate(files):
        t, s = copy.deepcopy(track), copy.deepcopy(source)
        s["id"], t["id"] = next_id, next_id + 1
        s["path"], s["name"], s["unsaved"] = path, f"t{k + 1}", False
        t["name"] = f"Track {k + 1}"
        for playlist in t["playlists"]:
            for clip in playlist["clips"]:
                clip["id"] = next_id + 2
                clip["content"]["Audio"]["source"] = s["id"]
        next_id += 3
        doc["tracks"].append(t)
        doc["sources"].append(s)
    doc["next_id"] = next_id
    save(doc, out)


def clips(base, out, tracks, per_track):
    doc = load(base)
    track = doc["tracks"][0]
    clip = track["playlists"][track["active_playlist"]]["clips"][0]
    next_id = doc["next_id"]
    doc["tracks"] = []
    for k in range(tracks):
        t = copy.deepcopy(track)
        t["id"], t["name"] = next_id, f"Track {k + 1}"
        next_id += 1
        laid = []
        for n in range(per_track):
            c = copy.deepcopy(clip)
            c["id"], c["name"] = next_id, f"Clip {k + 1}.{n + 1}"
            c["start"] = n * (c["length"] + 4800)
            next_id += 1
            laid.append(c)
        t["playlists"][t["active_playlist"]]["clips"] = laid
        doc["tracks"].append(t)
    doc["next_id"] = next_id
    save(doc, out)


if __name__ == "__main__":
    kind, base, out = sys.argv[1:4]
    if kind == "audio":
        audio(base, out, sys.argv[4:])
    else:
        clips(base, out, int(sys.argv[4]), int(sys.argv[5]))
