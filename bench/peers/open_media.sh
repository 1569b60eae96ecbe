# Opening a saved session of thousands of media, a short file each (a clip of each back to back on one
# track), where reading the media's headers is most of the work: at 8,000 and 32,000 media (OPEN_MEDIA_COUNTS
# sets them). The peer is python reading the session's JSON and the first 4 KiB of every medium, the least
# any program must read to know them.
row_open_media() {
  local dir="$WORK/open_media" n
  mkdir -p "$dir"
  [ -f "$dir/tone.wav" ] || sox -R -n -r 48000 -c 2 -b 24 "$dir/tone.wav" synth 0.01 sine 440 gain -6
  # The base is saved by the program itself, so every medium is in the form a save writes, fingerprint and all.
  [ -f "$dir/base/base.brakel" ] ||
    "$CLI" run --cmd "file.import_audio={\"path\":\"$dir/tone.wav\"}" --save "$dir/base/base.brakel" >/dev/null
  for n in ${OPEN_MEDIA_COUNTS:-8000 32000}; do
    [ -f "$dir/s$n/S.brakel" ] || "$PY" - "$dir/base" "$dir/s$n" "$n" <<'PYEOF'
import copy, json, os, shutil, sys
base, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
doc = json.load(open(os.path.join(base, "base.brakel")))
source = doc["sources"][0]
track = next(t for t in doc["tracks"] if t["playlists"][t["active_playlist"]]["clips"])
playlist = track["playlists"][track["active_playlist"]]
template = playlist["clips"][0]
os.makedirs(os.path.join(out, "Audio Files"), exist_ok=True)
next_id, sources, clips, at = doc["next_id"], [], [], 0
for i in range(n):
    path = f"Audio Files/m{i}.wav"
    shutil.copyfile(os.path.join(base, source["path"]), os.path.join(out, path))
    sources.append(dict(source, id=next_id, name=f"m{i}", path=path))
    clip = copy.deepcopy(template)
    clip["id"], clip["name"], clip["start"] = next_id + 1, f"m{i}", at
    clip["content"]["Audio"]["source"] = next_id
    at += clip["length"]
    next_id += 2
    clips.append(clip)
doc["sources"], playlist["clips"], doc["next_id"] = sources, clips, next_id
json.dump(doc, open(os.path.join(out, "S.brakel"), "w"))
PYEOF
    measure_cli "open a session of $n media, a file each (vs python)" "{cli} run --in $dir/s$n/S.brakel" \
      "$PY -c 'import json, os; d = \"$dir/s$n\"; [open(os.path.join(d, s[\"path\"]), \"rb\").read(4096) for s in json.load(open(d + \"/S.brakel\"))[\"sources\"]]'"
    check "every medium of the $n opens" bash -c "[ -z \"\$($CLI run --in $dir/s$n/S.brakel 2>&1 >/dev/null)\" ]"
    if [ -n "${BEFORE:-}" ]; then
      check "the $n media open as before the change" bash -c "
        cmp -s <($CLI run --in $dir/s$n/S.brakel --inspect) <($BEFORE run --in $dir/s$n/S.brakel --inspect)"
    fi
  done
}
