# Edits over long playlists: moving, spacing, separating on the grid, stripping silence and repeating a
# paste on one track of back-to-back clips, every clip selected. No other tool does this; the peer column
# is the time `run` takes to open the same session and answer `engine.history`, so the ratio says how much
# the command adds to opening it (a ratio that stays put as the clips double means the command is linear).
# With BEFORE, each command is also timed against that build and must save the same session.

# edits_session N OUT SOURCE_WAV LENGTH: N clips of LENGTH (+0..6) samples of SOURCE_WAV back to back on
# one track, all of them selected, the edit selection over them all and the grid at 6000 samples.
edits_session() {
  local n=$1 out=$2 wav=$3 length=$4 base="$WORK/ed_base_$(basename "$3" .wav).brakel"
  [ -f "$base" ] || "$CLI" run --cmd "file.import_audio={\"path\":\"$wav\"}" --save "$base" >/dev/null
  "$PY" - "$base" "$n" "$out" "$length" <<'PYEOF'
import copy, json, sys
session = json.load(open(sys.argv[1]))
n, length = int(sys.argv[2]), int(sys.argv[4])
track = next(t for t in session["tracks"] if t["playlists"][t["active_playlist"]]["clips"])
playlist = track["playlists"][track["active_playlist"]]
template = playlist["clips"][0]
next_id = session["next_id"]
clips, at = [], 0
for i in range(n):
    c = copy.deepcopy(template)
    c["id"], c["name"], c["start"] = next_id, f"clip {i}", at
    # Bursts play their file from its start; the tone varies where each clip reads from.
    c["length"] = length if length < 1500 else length + i % 7
    c["content"]["Audio"]["offset"] = 0 if length < 1500 else (i * 331) % 400000
    next_id += 1
    at += c["length"]
    clips.append(c)
playlist["clips"] = clips
session["next_id"] = next_id
edit = session["edit"]
edit["selected_clips"] = [c["id"] for c in clips]
edit["selected_tracks"] = [track["id"]]
edit["selection"] = {"start": 0, "end": at}
edit["grid"] = {"Samples": 6000}
json.dump(session, open(sys.argv[3], "w"))
PYEOF
}

# edits_measure NAME SESSION COMMAND...: the commands (each a --cmd argument) timed against opening the
# session and, with BEFORE, against that build; CHECK=1 also compares the saved sessions.
edits_measure() {
  local name=$1 session=$2 cmds="" c
  shift 2
  for c in "$@"; do cmds+=" --cmd '$c'"; done
  measure "$name (vs open)" "$CLI run --in '$session'$cmds --cmd engine.history" \
    "$CLI run --in '$session' --cmd engine.history"
  check "$name succeeds" bash -c "'$CLI' run --in '$session'$cmds >/dev/null"
  [ -n "${BEFORE:-}" ] || return 0
  measure "$name (vs BEFORE)" "$CLI run --in '$session'$cmds --cmd engine.history" \
    "$BEFORE run --in '$session'$cmds --cmd engine.history"
  if [ "${CHECK:-0}" = 1 ]; then
    # The session takes its name from the file: the same name in two folders.
    mkdir -p "$WORK/ed_ours" "$WORK/ed_before"
    rm -f "$WORK/ed_ours/s.brakel" "$WORK/ed_before/s.brakel"
    eval "'$CLI' run --in '$session'$cmds --save '$WORK/ed_ours/s.brakel'" >/dev/null
    eval "'$BEFORE' run --in '$session'$cmds --save '$WORK/ed_before/s.brakel'" >/dev/null
    check "$name saves the same session as BEFORE" cmp "$WORK/ed_ours/s.brakel" "$WORK/ed_before/s.brakel"
  fi
}

row_edits() {
  local n lines passes session check track
  [ -f "$WORK/ed_tone.wav" ] || sox -n -r 48000 -c 2 -b 24 "$WORK/ed_tone.wav" synth 10 sine 440 vol 0.5
  # 600 samples of tone, then 300 of silence.
  [ -f "$WORK/ed_burst.wav" ] ||
    sox -n -r 48000 -c 2 -b 24 "$WORK/ed_burst.wav" synth 600s sine 440 vol 0.5 pad 0 300s
  for n in 8000 16000 32000; do
    session="$WORK/ed_$n.brakel"
    edits_session "$n" "$session" "$WORK/ed_tone.wav" 1500
    check=$([ "$n" = 8000 ] && echo 1 || echo 0)
    CHECK=$check edits_measure "nudge $n clips" "$session" 'edit.nudge={"direction":1,"count":3}'
    CHECK=$check edits_measure "move_clips $n clips" "$session" 'edit.move_clips={"by":-700}'
    CHECK=$check edits_measure "shift $n clips" "$session" 'edit.shift={"by":{"seconds":0.01}}'
    CHECK=$check edits_measure "space_clips $n clips" "$session" 'edit.space_clips={"gap":-100}'
  done
  session="$WORK/ed_32000.brakel"
  track=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["edit"]["selected_tracks"][0])' "$session")
  for lines in 2000 4000 8000 10000; do
    check=$([ "$lines" = 2000 ] && echo 1 || echo 0)
    CHECK=$check edits_measure "separate_on_grid $lines lines" "$session" \
      "edit.separate_on_grid={\"tracks\":[$track],\"start\":0,\"end\":$((lines * 6000))}"
  done
  for passes in 2400 4799 9599; do
    check=$([ "$passes" = 2400 ] && echo 1 || echo 0)
    CHECK=$check edits_measure "paste_repeat_to_fill $passes passes" "$session" \
      "edit.copy={\"tracks\":[$track],\"start\":0,\"end\":1500}" \
      "edit.paste_repeat_to_fill={\"tracks\":[$track],\"start\":0,\"end\":$((passes * 1500))}"
  done
  for n in 4000 8000 16000; do
    session="$WORK/ed_burst_$n.brakel"
    edits_session "$n" "$session" "$WORK/ed_burst.wav" 900
    check=$([ "$n" = 4000 ] && echo 1 || echo 0)
    CHECK=$check edits_measure "strip_silence $n bursts" "$session" \
      "edit.strip_silence={\"min_length_ms\":1,\"pad_before_ms\":0,\"pad_after_ms\":0}"
  done
}
