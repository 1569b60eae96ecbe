# A MIDI bounce under tempo changes costs about what it costs without them: one saved session of N
# (MIDI_RAMP_NOTES, default 960) eighth notes a sixteenth apart on one instrument track, bounced with a
# tempo event every sixteenth (event.tempo_linear over the whole song) against bounced with its one tempo.
# The peer column is the bounce without the ramp, so the ratio is what the ramp adds (goal: at most 2x and
# 1 s of CPU). Two rows: a "ramp" from 120 to 120 bpm, which must bounce to the very samples of the plain
# session, and a real one from 120 to 121 bpm, which must play as long, about as loud.
# Then a five-minute song of MIDI_RAMP_SONG_NOTES (default 2,400) notes the same way, under the ramp of an
# event every sixteenth (goal: at most 2x and 1 s), and under 65 tempo events, as a real song may hold
# (goal: within 1.2x of the song at one tempo).

# The sessions of N notes in $WORK/midi_ramp_N, made once: plain.brakel at one tempo, ramp120.brakel and
# ramp121.brakel with an event every sixteenth, steps.brakel ramping to 121 bpm in 64 steps (65 events
# with the one at its end).
midi_ramp_song() {
  local n=$1 dir="$WORK/midi_ramp_$1" i to clip
  # A sixteenth is 240 ticks, 6,000 samples at 120 bpm and 48 kHz.
  local end=$((n * 6000)) cmds=()
  [ ! -f "$dir/steps.brakel" ] || return 0
  mkdir -p "$dir"
  "$CLI" run \
    --cmd 'track.new={"kind":"instrument","instrument":"subtractive_synth","format":"stereo","name":"K"}' \
    --cmd "midi.new_clip={\"track\":\"K\",\"start\":0,\"length\":$((end + 48000))}" \
    --save "$dir/empty.brakel" >/dev/null
  clip=$("$PY" -c 'import json, sys
d = json.load(open(sys.argv[1]))
print(next(c["id"] for t in d["tracks"] for p in t["playlists"] for c in p["clips"]))' "$dir/empty.brakel")
  for ((i = 0; i < n; i++)); do
    cmds+=(--cmd "midi.note_add={\"clip\":$clip,\"pitch\":$((48 + (i * 7) % 24)),\"start_ticks\":$((i * 240)),\"length_ticks\":480,\"velocity\":$((60 + i % 60))}")
  done
  "$CLI" run --in "$dir/empty.brakel" "${cmds[@]}" --save "$dir/plain.brakel" >/dev/null
  for to in 120 121; do
    "$CLI" run --in "$dir/plain.brakel" \
      --cmd "event.tempo_linear={\"start\":0,\"end\":$end,\"start_bpm\":120,\"end_bpm\":$to,\"resolution\":\"1/16\"}" \
      --save "$dir/ramp$to.brakel" >/dev/null
  done
  "$CLI" run --in "$dir/plain.brakel" \
    --cmd "event.tempo_linear={\"start\":0,\"end\":$end,\"start_bpm\":120,\"end_bpm\":121,\"resolution\":$((n * 240 / 64))}" \
    --save "$dir/steps.brakel" >/dev/null
}

# The tempo events of a saved session.
midi_ramp_events() {
  "$PY" -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["tempo"]["tempos"]))' "$1"
}

# "samples peak" of an audio file.
midi_ramp_stat() {
  sox "$1" -n stat 2>&1 | awk '/Samples read/ { s = $3 } /Maximum amplitude/ { a = $3 } END { print s, a }'
}

# Succeeds when the second "samples peak" plays as long as the first, its peak within 3 dB.
midi_ramp_as_long() {
  awk -v p="$1" -v r="$2" 'BEGIN {
    split(p, a, " "); split(r, b, " ")
    exit !(a[1] == b[1] && a[2] > 0.01 && b[2] > a[2] / 1.4125 && b[2] < a[2] * 1.4125) }'
}

row_midi_ramp() {
  local n=${MIDI_RAMP_NOTES:-960} song=${MIDI_RAMP_SONG_NOTES:-2400} to events dir
  midi_ramp_song "$n"
  dir="$WORK/midi_ramp_$n"
  events=$(midi_ramp_events "$dir/ramp121.brakel")
  for to in 120 121; do
    measure_cli "midi $n notes, $events tempos 120->$to" \
      "{cli} run --in $dir/ramp$to.brakel --bounce $dir/ours$to.wav" \
      "$CLI run --in $dir/plain.brakel --bounce $dir/peer.wav"
    # The (before) runs wrote the same file last: check the output of the program under test.
    "$CLI" run --in "$dir/ramp$to.brakel" --bounce "$dir/ours$to.wav" >/dev/null
  done
  check "the session holds a tempo event every sixteenth" test "$events" -ge "$n"
  check "a ramp from 120 to 120 bpm plays the plain session's samples" \
    same_samples "$dir/ours120.wav" "$dir/peer.wav"
  local plain ramp
  plain=$(midi_ramp_stat "$dir/peer.wav")
  ramp=$(midi_ramp_stat "$dir/ours121.wav")
  echo "  samples and peak: plain $plain, ramp to 121 bpm $ramp"
  check "the ramp to 121 bpm plays as long, its peak within 3 dB" midi_ramp_as_long "$plain" "$ramp"

  # The five-minute song, under the ramp of an event every sixteenth and under 65 tempo events.
  midi_ramp_song "$song"
  dir="$WORK/midi_ramp_$song"
  local steps
  events=$(midi_ramp_events "$dir/ramp121.brakel")
  steps=$(midi_ramp_events "$dir/steps.brakel")
  measure_cli "midi song $song notes, $events tempos 120->121" \
    "{cli} run --in $dir/ramp121.brakel --bounce $dir/ours121.wav" \
    "$CLI run --in $dir/plain.brakel --bounce $dir/peer.wav"
  measure_cli "midi song $song notes, $steps tempos 120->121" \
    "{cli} run --in $dir/steps.brakel --bounce $dir/steps.wav" \
    "$CLI run --in $dir/plain.brakel --bounce $dir/peer.wav"
  "$CLI" run --in "$dir/ramp121.brakel" --bounce "$dir/ours121.wav" >/dev/null
  "$CLI" run --in "$dir/steps.brakel" --bounce "$dir/steps.wav" >/dev/null
  check "the song's ramp holds a tempo event every sixteenth" test "$events" -ge "$song"
  check "the song's steps are 65 tempo events" test "$steps" -eq 65
  plain=$(midi_ramp_stat "$dir/peer.wav")
  for to in ours121 steps; do
    ramp=$(midi_ramp_stat "$dir/$to.wav")
    echo "  song samples and peak: plain $plain, $to $ramp"
    check "the song's $to plays as long, its peak within 3 dB" midi_ramp_as_long "$plain" "$ramp"
  done
}
