# A ten-minute 24-bit stereo WAV rewritten as 24-bit WAV, against sox; nothing may change a sample.
row_convert_wav() {
  local in
  in=$(peers_long_wav 44100 24)
  measure_cli "convert WAV24 -> WAV24 (vs sox)" "{cli} convert $in $WORK/cw_ours.wav --bit-depth 24" \
    "sox $in $WORK/cw_sox.wav"
  # The (before) runs wrote the same file last: check the output of the program under test.
  "$CLI" convert "$in" "$WORK/cw_ours.wav" --bit-depth 24 >/dev/null
  check "same samples as sox's copy and the source" \
    bash -c "source '$(dirname "${BASH_SOURCE[0]}")/../peers_lib.sh' && same_samples '$WORK/cw_ours.wav' '$WORK/cw_sox.wav' && same_samples '$WORK/cw_ours.wav' '$in'"
}
