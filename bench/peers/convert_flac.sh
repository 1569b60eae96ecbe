# A ten-minute 24-bit stereo WAV to FLAC, against flac with the same block size, fixed predictors only and
# independent channels, and against stock flac at its default level. Every file must hold the source's
# samples; their sizes are printed.
row_convert_flac() {
  local in
  in=$(peers_long_wav 44100 24)
  measure_cli "convert WAV24 -> FLAC (vs flac -l 0)" "{cli} convert $in $WORK/cf_ours.flac" \
    "flac -s -f -l 0 -b 4096 -r 6 --no-mid-side -o $WORK/cf_peer.flac $in"
  measure_cli "convert WAV24 -> FLAC (vs flac)" "{cli} convert $in $WORK/cf_ours.flac" \
    "flac -s -f -o $WORK/cf_stock.flac $in"
  # The (before) runs wrote the same file last: check the output of the program under test.
  "$CLI" convert "$in" "$WORK/cf_ours.flac" >/dev/null
  check "our FLAC decodes to the source (flac -d)" \
    bash -c "flac -s -d -f -o '$WORK/cf_ours_dec.wav' '$WORK/cf_ours.flac' && source '$(dirname "${BASH_SOURCE[0]}")/../peers_lib.sh' && same_samples '$WORK/cf_ours_dec.wav' '$in'"
  check "flac's FLAC decodes to the same samples" \
    bash -c "source '$(dirname "${BASH_SOURCE[0]}")/../peers_lib.sh' && same_samples '$WORK/cf_peer.flac' '$WORK/cf_ours.flac'"
  check "stock flac's FLAC decodes to the same samples" \
    bash -c "source '$(dirname "${BASH_SOURCE[0]}")/../peers_lib.sh' && same_samples '$WORK/cf_stock.flac' '$WORK/cf_ours.flac'"
  echo "  sizes: ours $(stat -c %s "$WORK/cf_ours.flac") bytes, flac -l 0 $(stat -c %s "$WORK/cf_peer.flac") bytes," \
    "flac (default level) $(stat -c %s "$WORK/cf_stock.flac") bytes"
}
