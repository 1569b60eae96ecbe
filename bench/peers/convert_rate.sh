# A ten-minute 44.1 kHz stereo WAV resampled to 48 kHz, against sox's very-high-quality rate. Both give the
# same frame count; the difference of the two outputs is printed, and a 1 kHz sine resampled by each shows
# both converters' THD+N. With BEFORE set, the output of the unchanged program must be identical byte for
# byte.
row_convert_rate() {
  local in
  in=$(peers_long_wav 44100 24)
  measure_cli "convert --rate 48000 (vs sox rate -v)" "{cli} convert $in $WORK/cr_ours.wav --rate 48000" \
    "sox $in $WORK/cr_sox.wav rate -v 48000"
  # The (before) runs wrote the same file last: check the output of the program under test.
  "$CLI" convert "$in" "$WORK/cr_ours.wav" --rate 48000 >/dev/null
  check "same frame count as sox" test "$(soxi -s "$WORK/cr_ours.wav")" = "$(soxi -s "$WORK/cr_sox.wav")"
  if [ -n "${BEFORE:-}" ]; then
    "$BEFORE" convert "$in" "$WORK/cr_before.wav" --rate 48000 >/dev/null
    check "resampled bytes unchanged from the unchanged program" cmp -s "$WORK/cr_ours.wav" "$WORK/cr_before.wav"
  fi
  echo "  ours minus sox (pink noise): $(peers_difference_db "$WORK/cr_ours.wav" "$WORK/cr_sox.wav")"
  local sine="$WORK/cr_sine.wav"
  [ -f "$sine" ] || sox -R -n -r 44100 -c 2 -b 24 "$sine" synth 10 sine 1000 gain -3
  "$CLI" convert "$sine" "$WORK/cr_sine_ours.wav" --rate 48000 >/dev/null
  sox "$sine" "$WORK/cr_sine_sox.wav" rate -v 48000
  echo "  1 kHz sine THD+N: ours $(peers_thdn_db "$WORK/cr_sine_ours.wav" 1000) dB," \
    "sox $(peers_thdn_db "$WORK/cr_sine_sox.wav" 1000) dB (source $(peers_thdn_db "$sine" 1000) dB);" \
    "ours minus sox $(peers_difference_db "$WORK/cr_sine_ours.wav" "$WORK/cr_sine_sox.wav")"
}
