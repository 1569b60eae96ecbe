# A ten-minute 24-bit stereo WAV written as 16-bit WAV, against sox's own dithered reduction. Ours stays
# within two 16-bit steps of the source (its dither and rounding); with BEFORE set, the output of the
# unchanged program must be identical byte for byte.
row_convert_dither() {
  local in
  in=$(peers_long_wav 44100 24)
  measure_cli "convert WAV24 -> WAV16 (vs sox)" "{cli} convert $in $WORK/cd_ours.wav --bit-depth 16" \
    "sox $in -b 16 $WORK/cd_sox.wav"
  # The (before) runs wrote the same file last: check the output of the program under test.
  "$CLI" convert "$in" "$WORK/cd_ours.wav" --bit-depth 16 >/dev/null
  check "same frame count as sox" test "$(soxi -s "$WORK/cd_ours.wav")" = "$(soxi -s "$WORK/cd_sox.wav")"
  check "ours minus the source stays within two 16-bit steps" bash -c "
    sox -m -v 1 $WORK/cd_ours.wav -v -1 $in -n stat 2>&1 |
      awk '/Maximum amplitude/ { exit !(\$3 <= 2 / 32768) }'"
  if [ -n "${BEFORE:-}" ]; then
    "$BEFORE" convert "$in" "$WORK/cd_before.wav" --bit-depth 16 >/dev/null
    check "dithered bytes unchanged from the unchanged program" cmp -s "$WORK/cd_ours.wav" "$WORK/cd_before.wav"
  fi
}
