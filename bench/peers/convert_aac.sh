# `convert` of an AAC file (stereo, 48 kHz, in MP4) into a 32-bit float WAV, against ffmpeg decoding the
# same file into the same format, at 5 and 60 minutes (CONVERT_AAC_MINUTES). Both decode with the same
# library; what is ours is the streaming around it: memory flat whatever the length (the row fails where
# the longest file's peak is more than 64 MiB above the shortest's), CPU growing with the length alone,
# within 2x of ffmpeg's. Checks: every output is as long as the file's audio and holds ffmpeg's samples.

# Makes (once per run) an AAC file of MINUTES of noise and tones in $WORK; prints its path.
convert_aac_input() {
  local minutes=$1 out="$WORK/aac_$1.m4a"
  [ -f "$out" ] || ffmpeg -v error -y -f lavfi -i "anoisesrc=r=48000:a=0.2:d=$((60 * minutes)):c=pink" \
    -f lavfi -i "sine=f=997:r=48000:d=$((60 * minutes))" \
    -filter_complex "[0][1]amix=inputs=2,aformat=channel_layouts=stereo" -c:a aac -b:a 192k "$out"
  echo "$out"
}

convert_aac_peak_kib() { "$PEERS_RUN" "$1" | awk '{print $3}'; }

row_convert_aac() {
  local minutes in ours peer first="" peak
  for minutes in ${CONVERT_AAC_MINUTES:-5 60}; do
    in=$(convert_aac_input "$minutes")
    ours="$WORK/aac_${minutes}_ours.wav"
    peer="$WORK/aac_${minutes}_ffmpeg.wav"
    measure_cli "convert ${minutes}-min AAC -> float WAV (vs ffmpeg)" "{cli} convert $in $ours --bit-depth 32f" \
      "ffmpeg -v error -y -i $in -c:a pcm_f32le $peer"
    # The (before) runs wrote the same file last: made again by the program under test.
    "$CLI" convert "$in" "$ours" --bit-depth 32f >/dev/null
    # ffmpeg keeps the encoder's padding after the last sample (here 512 frames); ours ends where the
    # file's own length does. The samples up to there are the same.
    check "convert ${minutes}-min AAC is ${minutes} minutes long" test "$(soxi -s "$ours" 2>/dev/null)" = $((minutes * 60 * 48000))
    check "convert ${minutes}-min AAC holds ffmpeg's samples" \
      bash -c "cmp -s -n $((minutes * 60 * 48000 * 8)) <(sox '$ours' -t f32 - 2>/dev/null) <(sox '$peer' -t f32 - 2>/dev/null)"
    peak=$(convert_aac_peak_kib "$CLI convert $in $ours --bit-depth 32f")
    echo "  convert of ${minutes} minutes peaks at $((peak / 1024)) MiB"
    if [ -z "$first" ]; then
      first=$peak
    else
      check "convert of ${minutes} minutes peaks < 64 MiB above the shortest's" test $((peak - first)) -lt $((64 * 1024))
    fi
    rm -f "$ours" "$peer"
  done
}
