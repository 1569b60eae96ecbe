# Saving a session of many short media, each its own file, into a new folder (`run --in S --save new/S`),
# at 2,000, 8,000 and 32,000 media (SAVE_MANY_COUNTS): one track of back-to-back clips, each playing a WAV
# of its own (20 ms of mono noise, every file different). No other tool does this; the peer is `run`
# opening the same session, and what the save adds to that is its own CPU: the median of the save less
# the median of the open. It must grow no faster than the media it writes: the row fails where it grows
# more than 4.4x per four times the media (from one count to the next, the factor of the counts to the
# power log4(4.4)). The save's wall is timed too against what copying the media and making them durable
# costs without us: `cp -r` of their folder followed by one `sync -f` of the copy; from 8,000 media on the row
# fails where the save takes more than twice the wall of that (SAVE_MANY_WALL_X). Both write to the disk
# only where WORK lies on one (TMPDIR_ROOT=/var/tmp, say; on /dev/shm a sync has nothing to do). Each run
# saves (or copies) into a folder that does not exist yet, and no saved folder is removed until the row
# ends. Checks: the saved session names every medium in its "Audio Files", and every file saved there
# holds the samples of the file of the same name in the peer's copy, itself byte for byte the media; with
# BEFORE, the saved folder is byte for byte the one the program before the change saves.
save_many_inputs() {
  local n=$1 dir="$WORK/save_many$1"
  if [ ! -f "$dir/S.brakel" ]; then
    mkdir -p "$dir/media"
    "$PY" - "$dir/media" "$n" <<'PYEOF'
import struct, sys, numpy as np
folder, n = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(7)
frames = 960
for k in range(1, n + 1):
    data = rng.integers(-20000, 20000, frames, dtype=np.int16).tobytes()
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 48000,
                                                                                      96000, 2, 16)
    with open(f"{folder}/m{k}.wav", "wb") as f:
        f.write(head + b"data" + struct.pack("<I", len(data)) + data)
PYEOF
    "$CLI" run --cmd "file.import_audio={\"path\":\"$dir/media/m1.wav\"}" --save "$dir/base/base.brakel" >/dev/null
    "$PY" - "$dir/base/base.brakel" "$dir/S.brakel" "$dir/media" "$n" <<'PYEOF'
import copy, json, sys
base, out, folder, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(base) as f:
    doc = json.load(f)
track, source = doc["tracks"][0], doc["sources"][0]
playlist = track["playlists"][track["active_playlist"]]
clip = playlist["clips"][0]
next_id = doc["next_id"]
sources, clips = [], []
for k in range(1, n + 1):
    s, c = copy.deepcopy(source), copy.deepcopy(clip)
    s["id"], c["id"] = next_id, next_id + 1
    next_id += 2
    s["path"], s["name"], s["unsaved"] = f"{folder}/m{k}.wav", f"m{k}", False
    # Each file is another: its fingerprint is taken when the session opens it.
    s.pop("fingerprint", None)
    c["content"]["Audio"]["source"] = s["id"]
    c["name"] = f"m{k}"
    c["start"] = (k - 1) * (c["length"] + 480)
    sources.append(s)
    clips.append(c)
doc["sources"] = sources
playlist["clips"] = clips
doc["next_id"] = next_id
with open(out, "w") as f:
    json.dump(doc, f, indent=2)
PYEOF
  fi
  echo "$dir"
}

# The saved session in SAVED (a folder) names each of the N media in its "Audio Files", each file there
# holding the samples (as floats) of the 16-bit file of the same name in MEDIA.
save_many_check() {
  "$PY" - "$1" "$2" "$3" <<'PYEOF'
import json, os, struct, sys, numpy as np
saved, media, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
def chunks(path):
    with open(path, "rb") as f:
        b = f.read()
    at, out = 12, {}
    while at + 8 <= len(b):
        tag, size = b[at:at + 4], struct.unpack("<I", b[at + 4:at + 8])[0]
        out[tag] = b[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return out
with open(os.path.join(saved, "S.brakel")) as f:
    doc = json.load(f)
paths = sorted(s["path"] for s in doc["sources"])
want = sorted(f"Audio Files/m{k}.wav" for k in range(1, n + 1))
if paths != want:
    sys.exit("the saved session does not name every medium in Audio Files")
for k in range(1, n + 1):
    ours = chunks(os.path.join(saved, "Audio Files", f"m{k}.wav"))
    theirs = chunks(os.path.join(media, f"m{k}.wav"))
    fmt = struct.unpack("<H", ours[b"fmt "][:2])[0]
    if fmt not in (3, 0xFFFE):
        sys.exit(f"m{k}: not a float WAV")
    got = np.frombuffer(ours[b"data"], dtype="<f4")
    expected = np.frombuffer(theirs[b"data"], dtype="<i2").astype(np.float32) / 32768.0
    if not np.array_equal(got, expected):
        sys.exit(f"m{k}: other samples")
PYEOF
}

# The save's own CPU at every count: each count's save (ours, and the program before's with BEFORE) and the
# open, one run of each count a round, the counts taking turns, at least five rounds. The machine's speed
# drifts by a fifth and more from one minute to the next: counts timed one after another compared those
# minutes rather than the saves (the growth from 2,000 to 8,000 media read x4.1 and x5.5 in two runs of one
# program). Prints each count's lines as `measure_cli` does, into SAVE_MANY_OWN (by count).
declare -A SAVE_MANY_OWN
save_many_own_rows() {
  local rounds=$((RUNS < 5 ? 5 : RUNS)) i n k w c m dir each key
  local progs=("$CLI") labels=("")
  [ -z "${BEFORE:-}" ] || { progs+=("$BEFORE"); labels+=(" (before)"); }
  each=$(peers_cores_each "$PEERS_PIN")
  local -A ow oc om pw pc pm
  for ((i = 0; i < rounds; i++)); do
    for n in "$@"; do
      dir="$WORK/save_many$n"
      for k in "${!progs[@]}"; do
        key="$n $k"
        # Every timed save goes into a new folder of its own (the shell's process id), and none is removed
        # until the row ends: on ext4 without a journal, a file made within 30 s of thousands being
        # removed has the system pass over each of their inodes first, which timed the removal of the last
        # run's copies rather than the save (x7 from 2,000 to 8,000 media, every run meeting its
        # predecessor's).
        read -r w c m < <(peers_time_once "${progs[$k]} run --in $dir/S.brakel --save $dir/runs/\$\$/S.brakel")
        ow[$key]+=" $w"; oc[$key]+=" $c"; om[$key]+=" $m"
        read -r w c m < <(peers_time_once "$CLI run --in $dir/S.brakel")
        pw[$key]+=" $w"; pc[$key]+=" $c"; pm[$key]+=" $m"
      done
    done
  done
  for n in "$@"; do
    SAVE_MANY_OWN[$n]=$(for k in "${!progs[@]}"; do
      key="$n $k"
      peers_row "save $n media into a new folder (vs the open alone) [$each]${labels[$k]}" "${ow[$key]}" \
        "${oc[$key]}" "${om[$key]}" "${pw[$key]}" "${pc[$key]}" "${pm[$key]}"
    done)
  done
}

row_save_many() {
  local n dir lines own last_n="" last_own="" growth wall_x copy counts=()
  for n in ${SAVE_MANY_COUNTS:-2000 8000 32000}; do
    save_many_inputs "$n" >/dev/null
    counts+=("$n")
  done
  save_many_own_rows "${counts[@]}"
  for n in "${counts[@]}"; do
    dir="$WORK/save_many$n"
    lines=${SAVE_MANY_OWN[$n]}
    echo "$lines"
    # The save's own CPU: ours less the open's, from the first line (the program under test).
    own=$(echo "$lines" | head -1 | awk '{ printf "%.4f", $(NF-6) - $(NF-5) }')
    if [ -n "$last_n" ]; then
      growth=$(awk -v a="$last_own" -v b="$own" -v m="$last_n" -v n="$n" 'BEGIN {
        limit = exp(log(4.4) * log(n / m) / log(4))
        printf "%.2f %.2f %d", (a > 0 ? b / a : 0), limit, (a > 0 && b / a <= limit) }')
      echo "@figures   the save's own CPU: $last_n media $last_own s, $n media $own s: x${growth%% *} (at most x$(echo "$growth" | cut -d' ' -f2))"
      [ "${growth##* }" = 1 ] || peers_fail "the save's own CPU grows x${growth% * *} from $last_n to $n media"
    else
      echo "@figures   the save's own CPU: $n media $own s"
    fi
    last_n=$n
    last_own=$own
    # `cp -r` names a copy after the folder it makes, which must not exist yet: a folder of its own per run.
    lines=$(measure_cli "save $n media into a new folder (vs cp -r + sync -f)" \
      "{cli} run --in $dir/S.brakel --save $dir/runs/\$\$/S.brakel" \
      "mkdir -p $dir/copies/\$\$ && cp -r $dir/media $dir/copies/\$\$/media && sync -f $dir/copies/\$\$/media")
    echo "$lines"
    if [ "$n" -ge 8000 ]; then
      wall_x=$(echo "$lines" | head -1 | awk '{ print $(NF-2) }')
      echo "@figures   the save's wall: x$wall_x that of cp -r + sync -f (at most x${SAVE_MANY_WALL_X:-2})"
      awk -v x="$wall_x" -v limit="${SAVE_MANY_WALL_X:-2}" 'BEGIN { exit !(x > 0 && x <= limit) }' ||
        peers_fail "the save of $n media takes x$wall_x the wall of cp -r + sync -f"
      # Beside it, both sides on every core, as a save runs where it is used: the save reads and makes the
      # media's bytes on several threads and writes their files on one of its own while it names them;
      # `cp -r` works on one thread, the system writing back on its own. A figure only: the check above
      # compares the programs, this one the cores they use too.
      lines=$(PEERS_PIN=none measure_cli "save $n media into a new folder (vs cp -r + sync -f)" \
        "{cli} run --in $dir/S.brakel --save $dir/runs/\$\$/S.brakel" \
        "mkdir -p $dir/copies/\$\$ && cp -r $dir/media $dir/copies/\$\$/media && sync -f $dir/copies/\$\$/media")
      echo "$lines"
      echo "@figures   the save's wall on every core: x$(echo "$lines" | head -1 | awk '{ print $(NF-2) }') that of cp -r + sync -f"
    fi
    "$CLI" run --in "$dir/S.brakel" --save "$dir/new/S.brakel" >/dev/null
    copy=$(find "$dir/copies" -mindepth 2 -maxdepth 2 -name media -type d | head -1)
    check "copy $n: the peer's copy is byte for byte the media" diff -r "$dir/media" "$copy"
    check "save $n: every medium saved with the samples of the peer's copy" save_many_check "$dir/new" "$copy" "$n"
    if [ -n "${BEFORE:-}" ]; then
      "$BEFORE" run --in "$dir/S.brakel" --save "$dir/before/S.brakel" >/dev/null
      check "save $n: the saved folder is byte for byte the program before's" \
        diff -r "$dir/new/Audio Files" "$dir/before/Audio Files"
    fi
  done
  for n in ${SAVE_MANY_COUNTS:-2000 8000 32000}; do rm -rf "$WORK/save_many$n/runs" "$WORK/save_many$n/copies" "$WORK/save_many$n/new" "$WORK/save_many$n/before"; done
}
