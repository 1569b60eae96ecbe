# Shared helpers of bench/peers.sh: interleaved timing, medians, ratios, output checks. A row whose
# command fails or whose check fails prints no figures, and bench/peers.sh then exits non-zero.
RUNS=${RUNS:-3}
WORK=${WORK:-$(mktemp -d "${TMPDIR_ROOT:-/dev/shm}/halvorin-peers.XXXXXX")}
mkdir -p "$WORK"
# Exported: row checks source this file again in child shells, which must share the folder and the record.
export WORK
PY=/usr/bin/python3

# Why the current row may print no figures, one reason a line (bench/peers.sh empties it before each row).
export PEERS_FAILED=${PEERS_FAILED:-$WORK/.row-failures}
[ -e "$PEERS_FAILED" ] || : >"$PEERS_FAILED"
peers_fail() { echo "$*" >>"$PEERS_FAILED"; }

# The runner that times one command alone (bench/peers_run.c), built once per work folder.
export PEERS_RUN=$WORK/.peers_run
if [ ! "$PEERS_RUN" -nt "$(dirname "${BASH_SOURCE[0]}")/peers_run.c" ]; then
  cc -O2 -o "$PEERS_RUN" "$(dirname "${BASH_SOURCE[0]}")/peers_run.c" ||
    { echo "peers: cannot build the runner (needs a C compiler)" >&2; exit 1; }
fi

# The plain C mixer the bounce rows compare with (bench/peers_mix.c), built as well as the compiler can for
# this machine, as ours is: a mixer built at -O2 for any x86-64 runs its loops half as fast again, and the
# rows would flatter us. The flags are part of the program's name, so that a work folder kept from a run
# with other flags builds it anew.
PEERS_MIX_FLAGS="-O3 -march=native"
export PEERS_MIX=$WORK/.peers_mix_O3_native
if [ ! "$PEERS_MIX" -nt "$(dirname "${BASH_SOURCE[0]}")/peers_mix.c" ]; then
  gcc $PEERS_MIX_FLAGS -o "$PEERS_MIX" "$(dirname "${BASH_SOURCE[0]}")/peers_mix.c" -lm ||
    { echo "peers: cannot build the C mixer (needs a C compiler)" >&2; exit 1; }
fi

# The cores every timed run of either side is pinned to (taskset, as the cores' list takes them; "none"
# leaves them unpinned). Both sides of a row always get the same cores, and the row's name says which
# ("[1 core each]"). Every peer here works on one thread: a program that spreads its work over two cores,
# timed against a peer that can use only one of them, compares the number of cores rather than the
# programs, so by default both sides get one core. PEERS_PIN=0,1 gives both sides two (the peer still
# working on one of them).
export PEERS_PIN=${PEERS_PIN:-0}
# Rows may pin both sides to fewer of them. The bounce rows name theirs (BOUNCE_CORES), the same by default.
export BOUNCE_CORES=${BOUNCE_CORES:-$([ "$PEERS_PIN" = none ] && echo 0 || echo "$PEERS_PIN")}
# The one core of rows that give both sides one core whatever PEERS_PIN holds (the first of PEERS_PIN).
export PEERS_ONE_CORE=${PEERS_ONE_CORE:-$([ "$PEERS_PIN" = none ] && echo 0 || echo "${PEERS_PIN%%[,-]*}")}

# What a row's two sides had, for its name: "1 core each", "cores 0,1 each" (the cores' list as taskset
# takes it), or "unpinned".
peers_cores_each() {
  if [ "$1" = none ]; then echo unpinned; return; fi
  if [ "$(peers_core_count "$1")" = 1 ]; then echo "1 core each"; else echo "cores $1 each"; fi
}

# One timed run of a shell command: prints "wall cpu rss_kib" (seconds, seconds, KiB). The command's own
# peak memory, with no floor from the process that started it, on the cores of PEERS_PIN (the runner is
# pinned, and so everything it starts). A command that fails is recorded as the row's failure: its
# figures are not printed.
peers_time_once() {
  local w c m rc pin=()
  [ "$PEERS_PIN" = none ] || pin=(taskset -c "$PEERS_PIN")
  read -r w c m rc < <("${pin[@]}" "$PEERS_RUN" "$1")
  if [ "${rc:-1}" != 0 ]; then peers_fail "exit status ${rc:-unknown}: $1"; fi
  echo "$w $c $m"
}

peers_median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

peers_header() {
  printf '%-60s %9s %9s %9s %9s %9s %9s %7s %7s %7s\n' row ours_wall peer_wall ours_cpu peer_cpu \
    ours_MiB peer_MiB wall_x cpu_x mem_x
}

# measure_each "peer command" ROW "command" [ROW "command"]...: runs each command RUNS times, each run followed
# by one of the peer, the commands taking turns run by run so that no command always meets the machine as
# another left it; prints one line per command, its peer's figures from the runs beside its own. The lines
# are tagged for bench/peers.sh, which prints them only when no command and no check of the row failed.
# With PEERS_BEFORE_EACH set, that shell command runs (untimed) before every timed run of either side. Each
# name gets the cores both sides had: PEERS_EACH, for a row that pins both sides to fewer cores than
# PEERS_PIN, else PEERS_PIN.
measure_each() {
  local peer=$1 i k w c m each
  shift
  each=$(peers_cores_each "${PEERS_EACH:-$PEERS_PIN}")
  local names=() cmds=()
  while [ $# -gt 1 ]; do names+=("$1 [$each]"); cmds+=("$2"); shift 2; done
  local ow=() oc=() om=() pw=() pc=() pm=()
  for ((i = 0; i < RUNS; i++)); do
    for k in "${!cmds[@]}"; do
      [ -z "${PEERS_BEFORE_EACH:-}" ] || eval "$PEERS_BEFORE_EACH"
      read -r w c m < <(peers_time_once "${cmds[$k]}"); ow[k]+=" $w"; oc[k]+=" $c"; om[k]+=" $m"
      [ -z "${PEERS_BEFORE_EACH:-}" ] || eval "$PEERS_BEFORE_EACH"
      read -r w c m < <(peers_time_once "$peer"); pw[k]+=" $w"; pc[k]+=" $c"; pm[k]+=" $m"
    done
  done
  for k in "${!cmds[@]}"; do
    peers_row "${names[$k]}" "${ow[$k]}" "${oc[$k]}" "${om[$k]}" "${pw[$k]}" "${pc[$k]}" "${pm[$k]}"
  done
}

# peers_row ROW "walls" "cpus" "rss_kibs" "peer walls" "peer cpus" "peer rss_kibs": the medians and ratios.
peers_row() {
  local name=$1 med=() list
  shift
  for list in "$@"; do
    # shellcheck disable=SC2086 # each list is words of numbers
    med+=("$(printf '%s\n' $list | peers_median)")
  done
  awk -v n="$name" -v ow="${med[0]}" -v oc="${med[1]}" -v om="${med[2]}" -v pw="${med[3]}" -v pc="${med[4]}" \
    -v pm="${med[5]}" 'BEGIN {
    printf "@figures %-60s %9.4f %9.4f %9.4f %9.4f %9.1f %9.1f %7.2f %7.2f %7.2f\n", n, ow, pw, oc, pc, om / 1024,
      pm / 1024, (pw > 0 ? ow / pw : 0), (pc > 0 ? oc / pc : 0), (pm > 0 ? om / pm : 0) }'
  # Rows that set PEERS_CORES (the cores ours was pinned to, as taskset takes them, or "all" for a command
  # left to run anywhere) also say how many of them ours kept busy over the whole command.
  if [ -n "${PEERS_CORES:-}" ]; then
    awk -v n="$name" -v ow="${med[0]}" -v oc="${med[1]}" -v cores="$(peers_core_count "$PEERS_CORES")" 'BEGIN {
      printf "@figures   %s: ours kept %.2f of %d cores busy (CPU / wall)\n", n, (ow > 0 ? oc / ow : 0), cores }'
  fi
}

# The number of cores in a taskset list ("0,1", "4-7,9"); for "all", every core a command may run on (those
# of PEERS_PIN, or the machine's).
peers_core_count() {
  if [ "$1" = all ]; then
    if [ "$PEERS_PIN" = none ]; then nproc --all; else peers_core_count "$PEERS_PIN"; fi
    return
  fi
  local part count=0 IFS=,
  for part in $1; do
    case "$part" in
      *-*) count=$((count + ${part#*-} - ${part%-*} + 1)) ;;
      *) count=$((count + 1)) ;;
    esac
  done
  echo "$count"
}

# measure ROW "ours command" "peer command": runs both RUNS times, interleaved, and prints one line.
measure() { measure_each "$3" "$1" "$2"; }

# check ROW "description" COMMAND...: runs an output check and prints its verdict under the row.
# A failed check withholds the row's figures.
check() {
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then
    echo "  check ok: $what"
  else
    echo "  CHECK FAILED: $what"
    peers_fail "check failed: $what"
  fi
}

# measure_cli ROW "ours command" "peer command": `measure` for the halvorin-cli under test and, when BEFORE
# names another build of it (the unchanged program), for that one too, the two taking turns run by run.
# The ours command says {cli} where the program goes.
measure_cli() {
  local name=$1 ours=$2 peer=$3
  if [ -n "${BEFORE:-}" ]; then
    measure_each "$peer" "$name" "${ours//\{cli\}/$CLI}" "$name (before)" "${ours//\{cli\}/$BEFORE}"
  else
    measure_each "$peer" "$name" "${ours//\{cli\}/$CLI}"
  fi
}

# A ten-minute stereo WAV of pink noise and tones at RATE and BITS, made once per run in $WORK.
peers_long_wav() {
  local rate=$1 bits=$2 out="$WORK/long_${1}_${2}.wav"
  [ -f "$out" ] || sox -R -n -r "$rate" -c 2 -b "$bits" "$out" synth 600 pinknoise gain -8 >/dev/null 2>&1
  echo "$out"
}

# Succeeds when two audio files hold the same samples (read as 32-bit integers by sox).
same_samples() { cmp -s <(sox "$1" -t s32 - 2>/dev/null) <(sox "$2" -t s32 - 2>/dev/null); }

# The difference of two audio files of the same length, read as 32-bit floats by sox: "rms R dBFS, peak P
# dBFS" (-inf for none).
peers_difference_db() {
  "$PY" - "$1" "$2" <<'PYEOF'
import subprocess, sys, numpy as np
def samples(path):
    return np.frombuffer(subprocess.run(["sox", path, "-t", "f32", "-"], capture_output=True, check=True).stdout,
                         dtype=np.float32).astype(np.float64)
a, b = samples(sys.argv[1]), samples(sys.argv[2])
if a.size != b.size:
    sys.exit(f"lengths differ: {a.size} and {b.size} samples")
d = a - b
db = lambda v: 20 * np.log10(v) if v > 0 else float("-inf")
print(f"rms {db(np.sqrt(np.mean(d * d))):.1f} dBFS, peak {db(np.max(np.abs(d))):.1f} dBFS")
PYEOF
}

# THD+N of a sine of FREQ Hz in the first channel of FILE, in dB below the sine: everything but the best
# fitting sine at that frequency, the first and last tenth of the file left out (filter edges).
peers_thdn_db() {
  "$PY" - "$1" "$2" <<'PYEOF'
import subprocess, sys, numpy as np
path, freq = sys.argv[1], float(sys.argv[2])
rate = float(subprocess.run(["soxi", "-r", path], capture_output=True, check=True, text=True).stdout)
raw = subprocess.run(["sox", path, "-t", "f32", "-c", "1", "-", "remix", "1"], capture_output=True, check=True).stdout
x = np.frombuffer(raw, dtype=np.float32).astype(np.float64)
x = x[x.size // 10 : x.size - x.size // 10]
t = np.arange(x.size) / rate
basis = np.stack([np.sin(2 * np.pi * freq * t), np.cos(2 * np.pi * freq * t), np.ones_like(t)], axis=1)
coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
fit = basis[:, :2] @ coef[:2]
rest = x - basis @ coef
print(f"{20 * np.log10(np.sqrt(np.mean(rest ** 2)) / np.sqrt(np.mean(fit ** 2))):.1f}")
PYEOF
}
