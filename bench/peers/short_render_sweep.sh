# Renders of new audio for thousands of short clips, each playing a file of its own (the
# CLIP_SWEEP_FILES=each sessions of clip_edit_sweep.sh: clips of 1500..1506 stereo frames back to back):
# `clip.gain_render` and `clip.effects_render` of every clip at 8,000, 16,000 and 32,000 clips
# (SHORT_RENDER_CLIPS). The renders go into files of the session's keeping, several to a file, so the
# peak resident memory of the command stays within 64 MiB of the open of the same session (its
# preparation and `engine.history` alone) whatever the count of clips, and its own CPU (the best of
# CLIP_SWEEP_RUNS runs, default 5, less the best of the open, +- how far the runs scatter) grows at most
# 2.2x per doubling. Unwarmed: every run as a user's. With BEFORE, each command also runs on a session
# of CLIP_SWEEP_CHECK clips (default 2000) in both builds, which must give the same answer and save the
# same session and audio files. A run that fails prints no figures, and the row fails.
source "$(dirname "${BASH_SOURCE[0]}")/clip_edit_sweep.sh"

row_short_render_sweep() {
  local -x CLIP_SWEEP_FILES=each CLIP_SWEEP_WARM_MIB=0
  local sizes=(${SHORT_RENDER_CLIPS:-8000 16000 32000}) n name prep cmd k w c m
  local check="$WORK/cs_each_check.brakel"
  declare -A vars
  for n in "${sizes[@]}"; do
    clip_sweep_session "$n" "$WORK/cs_each_$n.brakel"
    vars[$n]=$(clip_sweep_vars "$WORK/cs_each_$n.brakel")
  done
  if [ -n "${BEFORE:-}" ]; then
    clip_sweep_session "${CLIP_SWEEP_CHECK:-2000}" "$check"
    vars[check]=$(clip_sweep_vars "$check")
  fi
  echo "  own CPU s (best run less the best of the open) +- scatter, x = growth per doubling; peak MiB of"
  echo "  the command and of the open, at ${sizes[*]} clips, each clip a file of its own (unwarmed)"
  while IFS=$'\t' read -r name prep cmd; do
    local own=() spreads=() peaks=() opens=() failures o b u
    failures=$(wc -l <"$PEERS_FAILED")
    SWEEP_CMDS=()
    SWEEP_OPENS=()
    for n in "${sizes[@]}"; do
      local session="$WORK/cs_each_$n.brakel"
      SWEEP_OPENS+=("'$CLI' run --in '$session'$(clip_sweep_args "${vars[$n]}" "$prep" "engine.history")")
      SWEEP_CMDS+=("'$CLI' run --in '$session'$(clip_sweep_args "${vars[$n]}" "$prep" "$cmd") --cmd engine.history")
    done
    while read -r o b u; do
      own+=("$o")
      spreads+=("$u")
    done < <(clip_sweep_cpu)
    # The peaks, from a run of each more: the resident memory a run reaches does not scatter as its time does.
    for k in "${!SWEEP_CMDS[@]}"; do
      read -r w c m < <(peers_time_once "${SWEEP_CMDS[$k]}")
      peaks+=("$m")
      read -r w c m < <(peers_time_once "${SWEEP_OPENS[$k]}")
      opens+=("$m")
    done
    if [ "$(wc -l <"$PEERS_FAILED")" -gt "$failures" ]; then
      printf '%-24s no figures: a run failed\n' "$name"
    else
      awk -v name="$name" -v own="${own[*]}" -v spreads="${spreads[*]}" -v peaks="${peaks[*]}" \
        -v opens="${opens[*]}" 'BEGIN {
        n = split(own, o, " "); split(spreads, u, " "); split(peaks, p, " "); split(opens, b, " ")
        out = sprintf("%-24s", name)
        for (i = 1; i <= n; i++) {
          out = out sprintf(" %7.3f+-%.3f", o[i], u[i])
          if (i > 1) out = out sprintf(" (x%.2f)", (o[i] > 0.01 ? o[i] : 0.01) / (o[i - 1] > 0.01 ? o[i - 1] : 0.01))
        }
        out = out "  peak"
        for (i = 1; i <= n; i++) out = out sprintf(" %.1f/%.1f", p[i] / 1024, b[i] / 1024)
        printf "%s MiB (+%.1f at the largest)\n", out, (p[n] - b[n]) / 1024 }'
    fi
    check "$name grows at most 2.2x per doubling" awk -v own="${own[*]}" -v spreads="${spreads[*]}" 'BEGIN {
      n = split(own, o, " "); split(spreads, u, " ")
      for (i = 2; i <= n; i++) {
        most = o[i - 1] + u[i - 1]
        if (most < 0.01) most = 0.01
        if (o[i] - u[i] > 2.2 * most) exit 1
      }
    }'
    check "$name peaks within 64 MiB of the open at ${sizes[-1]} clips" \
      awk -v p="${peaks[-1]}" -v b="${opens[-1]}" 'BEGIN { exit !(p - b <= 64 * 1024) }'
    if [ -n "${BEFORE:-}" ]; then
      check "$name gives the same result and session as BEFORE" \
        clip_sweep_same_as_before "$(clip_sweep_args "${vars[check]}" "$prep" "$cmd")" "" "$check"
    fi
  done <<'TABLE'
clip.gain_render	clip.gain={"db":-3}	clip.gain_render
clip.effects_render	clip.effects_set={"params":{"gain":-3}}	clip.effects_render
TABLE
}
