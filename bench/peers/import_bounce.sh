# An import followed by a bounce in the same run (one `file.import_audio` of N stereo 24-bit two-minute WAVs
# at the session's rate, then `--bounce`), against what the same work costs in two runs: the import alone,
# then a bounce of the session that import saved. The import writes its copies past the system's cache;
# the bounce right after must not pay for bringing them back into it (fresh cache pages for every byte
# cost more than the import). Goal: within 1.5x of the two runs. The copies go to a folder on the disk
# (PEERS_DISK, /var/tmp by default: a folder in memory takes no writes past the cache, which hides the
# cost). IMPORT_BOUNCE_TRACKS sets the counts (default 16). Checks: the two bounces are byte for byte the
# same.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_import_bounce() {
  local n dir disk paths f script
  for n in ${IMPORT_BOUNCE_TRACKS:-16}; do
    dir=$(bounce_inputs "$n")
    disk=$(mktemp -d "${PEERS_DISK:-/var/tmp}/halvorin-import-bounce.XXXXXX")
    if [ "$(stat -f -c %T "$disk")" = tmpfs ]; then
      peers_fail "PEERS_DISK must be a folder on a disk: $disk is in memory"
      rm -rf "$disk"
      return
    fi
    mkdir -p "$disk/tmp"
    paths=""
    for f in "$dir"/t*.wav; do paths+="${paths:+,}\"$f\""; done
    script=$disk/import.txt
    echo "file.import_audio {\"paths\":[$paths]}" >"$script"
    TMPDIR=$disk/tmp "$CLI" script "$script" --save "$disk/saved/S.brakel" >/dev/null
    measure_cli "import+bounce $n x 2 min in one run vs import, then bounce of the saved" \
      "TMPDIR=$disk/tmp {cli} script $script --bounce $disk/one.wav" \
      "TMPDIR=$disk/tmp $CLI script $script && $CLI run --in $disk/saved/S.brakel --bounce $disk/two.wav"
    # The (before) runs wrote the same file last: the program under test's bounce is made again.
    TMPDIR=$disk/tmp "$CLI" script "$script" --bounce "$disk/one.wav" >/dev/null
    check "import+bounce $n: the bounce in one run is the saved session's, byte for byte" \
      cmp -s "$disk/one.wav" "$disk/two.wav"
    rm -rf "$disk"
  done
}
