# A ten-minute 44.1 kHz stereo WAV resampled to 48 kHz, against sox's very-high-quality rate. sox converts
# on one thread, so both sides run on the same one core (PEERS_ONE_CORE): the same work with the same
# means, CPU and wall alike. Both give the same frame count; the difference of the two outputs must stay
# below -60 dBFS rms; and a 1 kHz sine resampled by each gives both converters' THD+N, printed under the
# times with the figure checked (ours below -110 dB): a faster converter that is also a worse one shows as
# both. With BEFORE set, the output of the unchanged program must be identical byte for byte.
row_convert_rate() {
  local in core=$PEERS_ONE_CORE
  in=$(peers_long_wav 44100 24)
  PEERS_EACH=$core measure_cli "convert --rate 48000 vs sox rate -v" \
    "taskset -c $core {cli} convert $in $WORK/cr_ours.wav --rate 48000" \
    "taskset -c $core sox $in $WORK/cr_sox.wav rate -v 48000"
  # The (before) runs wrote the same file last: check the output of the program under test.
  "$CLI" convert "$in" "$WORK/cr_ours.wav" --rate 48000 >/dev/null
  check "same frame count as sox" test "$(soxi -s "$WORK/cr_ours.wav")" = "$(soxi -s "$WORK/cr_sox.wav")"
  if [ -n "${BEFORE:-}" ]; then
    "$BEFORE" convert "$in" "$WORK/cr_before.wav" --rate 48000 >/dev/null
    check "resampled bytes unchanged from the unchanged program" cmp -s "$WORK/cr_ours.wav" "$WORK/cr_before.wav"
  fi
  local difference thdn sox_thdn
  difference=$(peers_difference_db "$WORK/cr_ours.wav" "$WORK/cr_sox.wav")
  # Two good converters differ by their filters' phase and transition band, some 65 dB down on this
  # material; a wrong length, a shifted or aliased output differs by far more.
  check "ours minus sox (pink noise) is below -60 dBFS rms" \
    awk -v d="$difference" 'BEGIN { split(d, w, " "); exit !(w[2] + 0 < -60) }'
  local sine="$WORK/cr_sine.wav"
  [ -f "$sine" ] || sox -R -n -r 44100 -c 2 -b 24 "$sine" synth 10 sine 1000 gain -3
  "$CLI" convert "$sine" "$WORK/cr_sine_ours.wav" --rate 48000 >/dev/null
  sox "$sine" "$WORK/cr_sine_sox.wav" rate -v 48000
  thdn=$(peers_thdn_db "$WORK/cr_sine_ours.wav" 1000)
  sox_thdn=$(peers_thdn_db "$WORK/cr_sine_sox.wav" 1000)
  check "our 1 kHz sine's THD+N is below -110 dB" awk -v t="$thdn" 'BEGIN { exit !(t + 0 < -110) }'
  awk -v o="$thdn" -v s="$sox_thdn" 'BEGIN {
    printf "@figures   quality: 1 kHz sine THD+N ours %.1f dB, sox %.1f dB (ours %+.1f dB against sox; checked: ours < -110)\n",
      o, s, o - s }'
  echo "@figures   ours minus sox: pink noise $difference (checked: rms < -60);" \
    "the sine $(peers_difference_db "$WORK/cr_sine_ours.wav" "$WORK/cr_sine_sox.wav");" \
    "source's own THD+N $(peers_thdn_db "$sine" 1000) dB"
}
