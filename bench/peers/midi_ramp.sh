# A MIDI bounce under tempo changes costs about what it costs without them: one saved session of N
# (MIDI_RAMP_NOTES, default 960) eighth notes a sixteenth apart on one instrument track, bounced with a
# tempo event every sixteenth (event.tempo_linear over the whole song) against bounced with its one tempo.
# The peer column is the bounce without the ramp, so the ratio is what the ramp adds (goal: at most 2x and
# 1 s of CPU). Two rows: a "ramp" from 120 to 120 bpm, which must bounce to the very samples of the plain
# session, and a real one from 120 to 121 bpm, which must play as long, about as loud.
row_midi_ramp() {
  local n=${MIDI_RAMP_NOTES:-960} dir="$WORK/midi_ramp_${MIDI_RAMP_NOTES:-960}" i to clip events
  # A sixteenth is 240 ticks, 6,000 samples at 120 bpm and 48 kHz.
  local end=$((n * 6000)) cmds=()
  if [ ! -f "$dir/ramp121.brakel" ]; then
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
  fi
  events=$("$PY" -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["tempo"]["tempos"]))' \
    "$dir/ramp121.brakel")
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
  plain=$(sox "$dir/peer.wav" -n stat 2>&1 | awk '/Samples read/ { s = $3 } /Maximum amplitude/ { a = $3 } END { print s, a }')
  ramp=$(sox "$dir/ours121.wav" -n stat 2>&1 | awk '/Samples read/ { s = $3 } /Maximum amplitude/ { a = $3 } END { print s, a }')
  echo "  samples and peak: plain $plain, ramp to 121 bpm $ramp"
  check "the ramp to 121 bpm plays as long, its peak within 3 dB" awk -v p="$plain" -v r="$ramp" 'BEGIN {
    split(p, a, " "); split(r, b, " ")
    exit !(a[1] == b[1] && a[2] > 0.01 && b[2] > a[2] / 1.4125 && b[2] < a[2] * 1.4125) }'
}
