# Importing many stereo 24-bit two-minute WAVs at the session's rate (one `file.import_audio` of every file,
# as a user drops them in) and saving the session, against cp copying the same files: for CPU, cp alone;
# for wall time, cp and then the copies flushed to the disk, as a save flushes its media. The import takes
# each file into the session's keeping once, written as the float WAV a save stores (a folder of the work
# folder's, on the same file system as the saved session and cp's copies), and the save gives that file its
# name in "Audio Files". The goal is within 2x of the peer. IMPORT_SAVE_TRACKS sets the counts (default
# 16). Checks: every saved medium holds its file's samples, and with BEFORE, is byte for byte the file the
# program before the change saves.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_import_save() {
  local n dir keep paths f ours files
  for n in ${IMPORT_SAVE_TRACKS:-16}; do
    dir=$(bounce_inputs "$n")
    keep=$dir/import_save
    paths=""
    for f in "$dir"/t*.wav; do paths+="${paths:+,}\\\"$f\\\""; done
    files=$(echo "$dir"/t*.wav)
    ours="TMPDIR=$keep/tmp {cli} run --cmd \"file.import_audio={\\\"paths\\\":[$paths]}\" --save $keep/ours/S"
    # Each run of either side starts from empty folders.
    export PEERS_BEFORE_EACH="rm -rf '$keep' && mkdir -p '$keep/tmp' '$keep/cp'"
    measure_cli "import+save $n x 2 min vs cp" "$ours" "cp $files $keep/cp/"
    measure_cli "import+save $n x 2 min vs cp+sync" "$ours" "cp $files $keep/cp/ && sync $keep/cp/*"
    unset PEERS_BEFORE_EACH
    rm -rf "$keep" && mkdir -p "$keep/tmp"
    eval "${ours//\{cli\}/$CLI}" >/dev/null
    # The program before the change saves into a folder of its own.
    [ -z "${BEFORE:-}" ] || eval "$(echo "${ours//\{cli\}/$BEFORE}" | sed "s|$keep/ours/S|$keep/before/S|")" >/dev/null
    for f in "$dir"/t*.wav; do
      check "import+save $n: $(basename "$f") saved with its samples" \
        same_samples "$f" "$keep/ours/Audio Files/$(basename "$f")"
      [ -z "${BEFORE:-}" ] || check "import+save $n: $(basename "$f") saved byte for byte as before" \
        cmp -s "$keep/ours/Audio Files/$(basename "$f")" "$keep/before/Audio Files/$(basename "$f")"
    done
    rm -rf "$keep"
  done
}
