# The README's main job: building the demo session and bouncing it. No tool does the same work, so sox
# stands in with comparable work: generating the song's length of audio (six channels, as the demo's
# sources hold), and generating a stereo song with chorus, compression and reverb written as 24-bit WAV.
# The rows that matter are ours against BEFORE (the program before a change), which must write the very
# same bytes.
demo_same_bytes() {
  local out="$WORK/demo_same"
  rm -rf "$out" && mkdir -p "$out/ours" "$out/before"
  (cd "$out/ours" && "$CLI" run --demo --bounce mix.wav --save demo.brakel) >/dev/null &&
    (cd "$out/before" && "$BEFORE" run --demo --bounce mix.wav --save demo.brakel) >/dev/null &&
    diff -r "$out/ours" "$out/before"
}

demo_bounce_shape() {
  [ "$(soxi -r "$1") $(soxi -c "$1") $(soxi -b "$1") $(soxi -s "$1")" = "48000 2 24 2682432" ]
}

row_demo() {
  measure_cli "run --demo (vs sox synth 6 ch)" "{cli} run --demo" \
    "sox -n -r 48000 -c 6 -e float -b 32 -n synth 57.384 sine 55 pinknoise whitenoise sawtooth 110 \
      triangle 440 triangle 442"
  measure_cli "run --demo --bounce (vs sox song)" "{cli} run --demo --bounce '$WORK/demo_ours.wav'" \
    "sox -n -r 48000 -c 2 -b 24 '$WORK/demo_peer.wav' synth 55.884 sine 55 pinknoise \
      chorus 0.7 0.9 55 0.4 0.25 2 -t compand 0.01,0.2 -60,-40,-10 -5 reverb 40 gain -n -4"
  # The (before) runs wrote the same file last: check the output of the program under test.
  "$CLI" run --demo --bounce "$WORK/demo_ours.wav" >/dev/null
  check "the bounce is 24-bit stereo at 48 kHz, 55.884 s" demo_bounce_shape "$WORK/demo_ours.wav"
  if [ -n "${BEFORE:-}" ]; then
    check "bounce, saved session and its media are the same bytes as BEFORE's" demo_same_bytes
  fi
}
