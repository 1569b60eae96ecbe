# The MCP server under a stream of pipelined requests, against a minimal JSON-RPC echo server in python that
# reads a line, parses it, and writes and flushes one reply per request, as ours does.
mcp_echo_server() {
  cat >"$WORK/mcp_echo.py" <<'PYEOF'
import json, sys
out = sys.stdout
for line in sys.stdin:
    if not line.strip():
        continue
    msg = json.loads(line)
    if "id" not in msg:
        continue
    out.write(json.dumps({"id": msg["id"], "jsonrpc": "2.0", "result": {}}, separators=(",", ":"),
                         sort_keys=True) + "\n")
    out.flush()
PYEOF
}

# 10,000 requests: pings and `execute` of a command that only reads.
mcp_requests() {
  "$PY" - "$WORK/mcp_requests.jsonl" <<'PYEOF'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(10000):
        if i % 2:
            m = {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                 "params": {"name": "execute", "arguments": {"command": "engine.history"}}}
        else:
            m = {"jsonrpc": "2.0", "id": i, "method": "ping"}
        f.write(json.dumps(m) + "\n")
PYEOF
}

mcp_inspect_requests() {
  "$PY" - "$WORK/mcp_inspect.jsonl" <<'PYEOF'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(2000):
        f.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                            "params": {"name": "inspect_session", "arguments": {}}}) + "\n")
PYEOF
}

# Every request answered, in order.
mcp_answered_in_order() {
  "$PY" - "$1" "$2" <<'PYEOF'
import json, sys
ids = [json.loads(l)["id"] for l in open(sys.argv[1])]
sys.exit(0 if ids == list(range(int(sys.argv[2]))) else 1)
PYEOF
}

row_mcp() {
  mcp_echo_server
  mcp_requests
  mcp_inspect_requests
  measure "mcp 10k requests (vs python echo)" "$CLI mcp <'$WORK/mcp_requests.jsonl' >'$WORK/mcp_ours.out'" \
    "$PY '$WORK/mcp_echo.py' <'$WORK/mcp_requests.jsonl' >'$WORK/mcp_peer.out'"
  # Start-up alone, to tell it from the cost per request.
  measure "mcp, no requests (vs python echo)" "$CLI mcp </dev/null" "$PY '$WORK/mcp_echo.py' </dev/null"
  check "ours answers all 10,000 in order" mcp_answered_in_order "$WORK/mcp_ours.out" 10000
  check "the echo answers all 10,000 in order" mcp_answered_in_order "$WORK/mcp_peer.out" 10000
  check "no tool failed" bash -c "! grep -q '\"isError\":true' '$WORK/mcp_ours.out'"
  # The summary report of the demo session, 2000 times; the peer answers 2000 pings.
  measure "mcp inspect_session x2000 (demo)" "$CLI mcp --demo <'$WORK/mcp_inspect.jsonl' >'$WORK/mcp_inspect.out'" \
    "$PY '$WORK/mcp_echo.py' <'$WORK/mcp_inspect.jsonl' >/dev/null"
  check "ours answers all 2000 inspections in order" mcp_answered_in_order "$WORK/mcp_inspect.out" 2000
  # With BEFORE naming another build (the previous program): the same streams timed against it.
  if [ -n "${BEFORE:-}" ]; then
    measure "mcp 10k requests (vs BEFORE)" "$CLI mcp <'$WORK/mcp_requests.jsonl' >/dev/null" \
      "$BEFORE mcp <'$WORK/mcp_requests.jsonl' >/dev/null"
    measure "mcp inspect_session x2000 (vs BEFORE)" "$CLI mcp --demo <'$WORK/mcp_inspect.jsonl' >/dev/null" \
      "$BEFORE mcp --demo <'$WORK/mcp_inspect.jsonl' >/dev/null"
    measure "mcp --demo, no requests (vs BEFORE)" "$CLI mcp --demo </dev/null" "$BEFORE mcp --demo </dev/null"
  fi
}
