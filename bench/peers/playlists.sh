# Commands over long playlists: duplicate-and-extend and copy-to-duplicate-playlist on one track of 4000,
# 8000 and 16000 clips. No other tool does this; the peer column is the time `run` takes to open the same
# session and answer `engine.history`, so the ratio says how much the command adds to opening the session
# (a ratio that stays put from 4000 to 16000 clips means the command is linear in the clips).
playlists_session() {
  local n=$1 out=$2
  [ -f "$WORK/pl_tone.wav" ] || sox -n -r 48000 -c 2 -b 24 "$WORK/pl_tone.wav" synth 10 sine 440 vol 0.5
  [ -f "$WORK/pl_base.brakel" ] ||
    "$CLI" run --cmd "file.import_audio={\"path\":\"$WORK/pl_tone.wav\"}" --save "$WORK/pl_base.brakel" >/dev/null
  "$PY" - "$WORK/pl_base.brakel" "$n" "$out" <<'PYEOF'
import copy, json, sys
session = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
track = next(t for t in session["tracks"] if t["playlists"][t["active_playlist"]]["clips"])
playlist = track["playlists"][track["active_playlist"]]
template = playlist["clips"][0]
next_id = session["next_id"]
clips = []
for i in range(n):
    c = copy.deepcopy(template)
    c["id"] = next_id
    next_id += 1
    c["name"] = f"clip {i}"
    c["start"] = i * 1500
    c["length"] = 1000 + i % 7
    c["content"]["Audio"]["offset"] = (i * 331) % 400000
    clips.append(c)
playlist["clips"] = clips
session["next_id"] = next_id
json.dump(session, open(sys.argv[3], "w"))
PYEOF
}

# The selection covers every clip; duplicate-and-extend pastes them all after it.
row_playlists() {
  local n track end spec
  for n in 4000 8000 16000; do
    playlists_session "$n" "$WORK/pl_$n.brakel"
    track=$("$PY" -c 'import json,sys; s=json.load(open(sys.argv[1])); print(next(t["id"] for t in s["tracks"] if t["playlists"][t["active_playlist"]]["clips"]))' "$WORK/pl_$n.brakel")
    end=$((n * 1500))
    spec="{\"tracks\":[$track],\"start\":0,\"end\":$end}"
    measure "duplicate_extend $n clips (vs open)" \
      "$CLI run --in '$WORK/pl_$n.brakel' --cmd 'edit.duplicate_extend=$spec' --cmd engine.history" \
      "$CLI run --in '$WORK/pl_$n.brakel' --cmd engine.history"
    check "duplicate_extend $n pastes every clip" bash -c \
      "'$CLI' run --in '$WORK/pl_$n.brakel' --cmd 'edit.duplicate_extend=$spec' | grep -q '\"clips\":$n,'"
    measure "copy_to_duplicate_playlist $n (vs open)" \
      "$CLI run --in '$WORK/pl_$n.brakel' --cmd 'edit.copy_to_duplicate_playlist=$spec' --cmd engine.history" \
      "$CLI run --in '$WORK/pl_$n.brakel' --cmd engine.history"
    # With BEFORE naming another build (the previous program): the same commands timed against it, and
    # both must save the same sessions.
    if [ -n "${BEFORE:-}" ]; then
      measure "duplicate_extend $n (vs BEFORE)" \
        "$CLI run --in '$WORK/pl_$n.brakel' --cmd 'edit.duplicate_extend=$spec' --cmd engine.history" \
        "$BEFORE run --in '$WORK/pl_$n.brakel' --cmd 'edit.duplicate_extend=$spec' --cmd engine.history"
      measure "copy_to_duplicate_playlist $n (vs BEFORE)" \
        "$CLI run --in '$WORK/pl_$n.brakel' --cmd 'edit.copy_to_duplicate_playlist=$spec' --cmd engine.history" \
        "$BEFORE run --in '$WORK/pl_$n.brakel' --cmd 'edit.copy_to_duplicate_playlist=$spec' --cmd engine.history"
    fi
    if [ -n "${BEFORE:-}" ] && [ "$n" = 4000 ]; then
      for cmd in duplicate_extend copy_to_duplicate_playlist; do
        # The session takes its name from the file: the same name in two folders.
        mkdir -p "$WORK/pl_ours" "$WORK/pl_before"
        "$CLI" run --in "$WORK/pl_$n.brakel" --cmd "edit.$cmd=$spec" --save "$WORK/pl_ours/s.brakel" >/dev/null
        "$BEFORE" run --in "$WORK/pl_$n.brakel" --cmd "edit.$cmd=$spec" --save "$WORK/pl_before/s.brakel" >/dev/null
        check "$cmd saves the same session as BEFORE" cmp "$WORK/pl_ours/s.brakel" "$WORK/pl_before/s.brakel"
      done
    fi
  done
}
