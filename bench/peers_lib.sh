# Shared helpers of bench/peers.sh: interleaved timing, medians, ratios, output checks.
RUNS=${RUNS:-3}
WORK=${WORK:-$(mktemp -d "${TMPDIR_ROOT:-/dev/shm}/halvorin-peers.XXXXXX")}
mkdir -p "$WORK"
PY=/usr/bin/python3

# One timed run of a shell command: prints "wall cpu rss_kib" (seconds, seconds, KiB).
# Timed by python's resource module: microsecond CPU and the child's peak RSS, which /usr/bin/time rounds.
peers_time_once() {
  "$PY" - "$1" <<'PYEOF'
import resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run(["bash", "-c", sys.argv[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.perf_counter() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.4f} {ru.ru_utime + ru.ru_stime:.4f} {ru.ru_maxrss}")
PYEOF
}

peers_median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

peers_header() {
  printf '%-34s %9s %9s %9s %9s %9s %9s %7s %7s %7s\n' row ours_wall peer_wall ours_cpu peer_cpu \
    ours_MiB peer_MiB wall_x cpu_x mem_x
}

# measure ROW "ours command" "peer command": runs both RUNS times, interleaved, and prints one line.
measure() {
  local name=$1 ours=$2 peer=$3 i
  local ow=() oc=() om=() pw=() pc=() pm=()
  for ((i = 0; i < RUNS; i++)); do
    read -r w c m < <(peers_time_once "$ours"); ow+=("$w"); oc+=("$c"); om+=("$m")
    read -r w c m < <(peers_time_once "$peer"); pw+=("$w"); pc+=("$c"); pm+=("$m")
  done
  local mow moc mom mpw mpc mpm
  mow=$(printf '%s\n' "${ow[@]}" | peers_median); moc=$(printf '%s\n' "${oc[@]}" | peers_median)
  mom=$(printf '%s\n' "${om[@]}" | peers_median); mpw=$(printf '%s\n' "${pw[@]}" | peers_median)
  mpc=$(printf '%s\n' "${pc[@]}" | peers_median); mpm=$(printf '%s\n' "${pm[@]}" | peers_median)
  awk -v n="$name" -v ow="$mow" -v pw="$mpw" -v oc="$moc" -v pc="$mpc" -v om="$mom" -v pm="$mpm" 'BEGIN {
    printf "%-34s %9.4f %9.4f %9.4f %9.4f %9.1f %9.1f %7.2f %7.2f %7.2f\n", n, ow, pw, oc, pc, om / 1024, pm / 1024,
      (pw > 0 ? ow / pw : 0), (pc > 0 ? oc / pc : 0), (pm > 0 ? om / pm : 0) }'
}

# check ROW "description" COMMAND...: runs an output check and prints its verdict under the row.
check() {
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "  check ok: $what"; else echo "  CHECK FAILED: $what"; fi
}

# measure_cli ROW "ours command" "peer command": `measure` for the halvorin-cli under test and, when BEFORE
# names another build of it (the unchanged program), for that one too in the same run. The ours command
# says {cli} where the program goes.
measure_cli() {
  local name=$1 ours=$2 peer=$3
  measure "$name" "${ours//\{cli\}/$CLI}" "$peer"
  if [ -n "${BEFORE:-}" ]; then measure "$name (before)" "${ours//\{cli\}/$BEFORE}" "$peer"; fi
}

# A ten-minute stereo WAV of pink noise and tones at RATE and BITS, made once per run in $WORK.
peers_long_wav() {
  local rate=$1 bits=$2 out="$WORK/long_${1}_${2}.wav"
  [ -f "$out" ] || sox -R -n -r "$rate" -c 2 -b "$bits" "$out" synth 600 pinknoise gain -8 >/dev/null 2>&1
  echo "$out"
}

# Succeeds when two audio files hold the same samples (read as 32-bit integers by sox).
same_samples() { cmp -s <(sox "$1" -t s32 - 2>/dev/null) <(sox "$2" -t s32 - 2>/dev/null); }
