# A ten-minute 24-bit stereo WAV to FLAC, against flac with the same block size, fixed predictors only and
# independent channels, and against stock flac at its default level. Every file must hold the source's
# samples; their sizes and the size ratios (ours / theirs, beside the time ratios) are printed.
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
  # The time ratios above compare files of different sizes: the size ratio goes beside them.
  local ours peer stock
  ours=$(stat -c %s "$WORK/cf_ours.flac")
  peer=$(stat -c %s "$WORK/cf_peer.flac")
  stock=$(stat -c %s "$WORK/cf_stock.flac")
  awk -v o="$ours" -v p="$peer" -v s="$stock" 'BEGIN {
    printf "@figures   sizes: ours %d bytes, flac -l 0 %d (size_x %.3f), flac default %d (size_x %.3f)\n",
      o, p, o / p, s, o / s }'
}
