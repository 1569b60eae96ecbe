# Peak memory and time of importing many stereo 24-bit two-minute WAVs at the session's rate (one
# `file.import_audio` of every file, as a user drops them in), against cp copying the same files: the
# import takes such a file into the session's keeping as it is (a copy in the program's temporary folder,
# here a folder of the work folder's, on the same file system as cp's copies), and decodes none of its
# samples, so a peer decoding every sample would do work ours does not. The goal
# is a bounded amount whatever the files' length and number (< 512 MiB). The imported session must play the
# files: its bounce is sox's mix of them within our dither (-120 dBFS). IMPORT_MEMORY_TRACKS sets the
# counts (default 16 64). Then ten-minute MP3 and FLAC files (the import row's inputs), which are decoded
# from the file a piece at a time: the import's frames must be the peer's count.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"
source "$(dirname "${BASH_SOURCE[0]}")/import.sh"

# The frames `file.import_audio` reports for the file `$1`.
imported_frames() {
  "$CLI" run --cmd "file.import_audio={\"path\":\"$1\"}" |
    "$PY" -c 'import json,sys; t=sys.stdin.read(); print(json.loads(t[t.index("{"):])["imported"][0]["frames"])'
}

row_import_memory() {
  local n dir paths f
  for n in ${IMPORT_MEMORY_TRACKS:-16 64}; do
    dir=$(bounce_inputs "$n")
    paths=""
    for f in "$dir"/t*.wav; do paths+="${paths:+,}\\\"$f\\\""; done
    # Each run of either side starts from empty folders for its copies.
    PEERS_BEFORE_EACH="rm -rf '$dir/keep' && mkdir -p '$dir/keep/tmp' '$dir/keep/cp'" \
      measure_cli "import $n x 2 min WAV vs cp" \
      "TMPDIR=$dir/keep/tmp {cli} run --cmd \"file.import_audio={\\\"paths\\\":[$paths]}\"" \
      "cp $(echo "$dir"/t*.wav) $dir/keep/cp/"
    rm -rf "$dir/keep"
    local mix=()
    for f in "$dir"/t*.wav; do mix+=(-v 1 "$f"); done
    [ -s "$dir/peer.wav" ] || sox -m "${mix[@]}" -b 24 "$dir/peer.wav"
    rm -rf "$dir/imported" && mkdir -p "$dir/imported"
    eval "'$CLI' run --cmd \"file.import_audio={\\\"paths\\\":[$paths]}\" --bounce '$dir/imported/mix.wav'" >/dev/null
    check "import $n then bounce is sox -m within -120 dBFS" bash -c "
      sox -m -v 1 $dir/imported/mix.wav -v -1 $dir/peer.wav -n stat 2>&1 |
        awk '/Maximum amplitude/ { exit !(\$3 < 1e-6) }'"
  done
  local ext in
  for ext in mp3 flac; do
    in=$(import_input "$ext" 10 48000)
    measure_cli "import 10-min $ext vs ffmpeg decode" \
      "{cli} run --cmd 'file.import_audio={\"path\":\"$in\"}'" "ffmpeg -v error -y -i $in -f f32le /dev/null"
    check "import 10-min $ext: our frames are ffmpeg's" test "$(imported_frames "$in")" = \
      "$(ffmpeg -v error -i "$in" -f f32le - | wc -c | awk '{print $1 / 8}')"
  done
}
