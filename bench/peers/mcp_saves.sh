# A long MCP session as an agent works one: 3,000 calls on a session of two 3 s stereo takes (renders of a
# clip's gain, track commits, consolidations, undo and redo) with a save every 10 calls, each call sent once
# the one before is answered. Against the python echo server of the `mcp` row answering the same calls. A
# save reads only what is new, so the calls stay as fast as the session goes on: the row prints the mean time
# per call of the first and of the last 500 calls, and fails where the last 500 take more than 1.5x the
# first 500. Checks: no call failed, and the saved session plays what the session played.
source "$(dirname "${BASH_SOURCE[0]}")/mcp.sh"

mcp_saves_inputs() {
  local dir="$WORK/mcp_saves"
  if [ ! -f "$dir/base/s.brakel" ]; then
    mkdir -p "$dir"
    sox -R -n -r 48000 -c 2 -b 24 "$dir/a.wav" synth 3 whitenoise gain -12 >/dev/null 2>&1
    sox -R -n -r 48000 -c 2 -b 24 "$dir/b.wav" synth 3 pinknoise gain -9 >/dev/null 2>&1
    "$CLI" run --cmd "file.import_audio={\"paths\":[\"$dir/a.wav\",\"$dir/b.wav\"]}" \
      --save "$dir/base/s.brakel" >/dev/null
  fi
  echo "$dir"
}

# The calls: the session opened from a copy of the base (made anew before each run), then cycles of ten.
mcp_saves_requests() {
  "$PY" - "$1/base/s.brakel" "$1/run/s.brakel" "$1/requests.jsonl" "$1/end.wav" <<'PYEOF'
import json, sys
base, session, out, end = sys.argv[1:5]
with open(base) as f:
    doc = json.load(f)
tracks = [t["id"] for t in doc["tracks"]]
def clips(track):
    playlist = track["playlists"][track["active_playlist"]]
    return [c["id"] for c in playlist["clips"]]
first_clip = clips(doc["tracks"][0])[0]
calls = [("open_session", {"path": session})]
cycle = [
    ("execute", {"command": "clip.gain", "params": {"clips": [first_clip], "db": -1}}),
    ("execute", {"command": "clip.gain_render", "params": {"clips": [first_clip]}}),
    ("execute", {"command": "track.commit", "params": {"tracks": [tracks[1]]}}),
    ("execute", {"command": "edit.undo"}),
    ("execute", {"command": "edit.redo"}),
    ("execute", {"command": "edit.consolidate", "params": {"tracks": [tracks[1]], "start": 0, "end": 96000}}),
    ("execute", {"command": "edit.undo"}),
    ("execute", {"command": "edit.undo"}),
    ("execute", {"command": "engine.history"}),
    ("save_session", {}),
]
while len(calls) < 3000:
    calls.extend(cycle)
# The last two: a save, then the bounce the saved session must play back, so that no edit comes between.
calls = calls[:2998] + [("save_session", {}), ("bounce_mix", {"path": end, "bit_depth": "32f"})]
with open(out, "w") as f:
    for i, (name, arguments) in enumerate(calls):
        f.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                            "params": {"name": name, "arguments": arguments}}) + "\n")
PYEOF
}

# Runs a server (the command line given) over the calls, one at a time, writing each call's seconds to TIMES
# and the replies to REPLIES.
mcp_saves_client() {
  cat >"$WORK/mcp_saves_client.py" <<'PYEOF'
import shlex, subprocess, sys, time
command, requests, replies, times = sys.argv[1:5]
server = subprocess.Popen(shlex.split(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
with open(requests) as f, open(replies, "w") as out, open(times, "w") as spent:
    for line in f:
        start = time.perf_counter()
        server.stdin.write(line.encode())
        server.stdin.flush()
        reply = server.stdout.readline()
        spent.write(f"{time.perf_counter() - start:.6f}\n")
        out.write(reply.decode())
server.stdin.close()
sys.exit(server.wait())
PYEOF
}

# Mean seconds per call of the first and the last 500 calls, and whether the last stay within 1.5x.
mcp_saves_spread() {
  "$PY" - "$1" <<'PYEOF'
import sys
t = [float(l) for l in open(sys.argv[1])]
first, last = sum(t[:500]) / 500, sum(t[-500:]) / 500
print(f"{first * 1000:.2f} {last * 1000:.2f} {last / first:.2f} {int(last <= 1.5 * first)}")
PYEOF
}

row_mcp_saves() {
  local dir spread
  dir=$(mcp_saves_inputs)
  mcp_echo_server
  mcp_saves_client
  mcp_saves_requests "$dir"
  local fresh="rm -rf '$dir/run' && cp -r '$dir/base' '$dir/run'"
  PEERS_BEFORE_EACH="$fresh" measure_cli "mcp 3000 calls, a save every 10 (vs python echo)" \
    "$PY $WORK/mcp_saves_client.py '{cli} mcp' $dir/requests.jsonl $dir/replies.jsonl $dir/times.txt" \
    "$PY $WORK/mcp_saves_client.py '$PY $WORK/mcp_echo.py' $dir/requests.jsonl /dev/null /dev/null"
  # The spread of the calls' times, from one more run of ours alone.
  eval "$fresh"
  "$PY" "$WORK/mcp_saves_client.py" "$CLI mcp" "$dir/requests.jsonl" "$dir/replies.jsonl" "$dir/times.txt"
  spread=$(mcp_saves_spread "$dir/times.txt")
  read -r first last ratio within <<<"$spread"
  echo "@figures   per call: first 500 ${first} ms, last 500 ${last} ms: x${ratio} (at most x1.5)"
  [ "$within" = 1 ] || peers_fail "the last 500 calls take x$ratio the time of the first 500"
  check "ours answers every call in order" mcp_answered_in_order "$dir/replies.jsonl" 3000
  check "no call failed" bash -c "! grep -q '\"isError\":true' '$dir/replies.jsonl'"
  "$CLI" run --in "$dir/run/s.brakel" \
    --cmd "file.bounce_mix={\"path\":\"$dir/reopened.wav\",\"bit_depth\":\"32f\"}" >/dev/null
  check "the saved session plays what the session played" cmp -s "$dir/end.wav" "$dir/reopened.wav"
}
