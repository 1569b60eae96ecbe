import json
import subprocess
import threading

from clitest import CLI, CliTest, FakeApp, free_port, run


def serve(lines, *options):
    """Runs `mcp` over the given input lines and returns (status, replies, stderr)."""
    data = "".join(l + "\n" for l in lines).encode()
    r = run("mcp", *options, stdin=data)
    return r.returncode, [json.loads(l) for l in r.stdout.decode().splitlines()], r.stderr.decode()


def call(id_, method, params=None):
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message)


class McpTest(CliTest):
    def test_in_process_session(self):
        status, replies, err = serve([
            call(1, "tools/list"),
            "",
            '{"jsonrpc":"2.0","method":"notifications/initialized"}',
            call(2, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {}}),
            "{",
            call(3, "tools/call", {"name": "execute", "arguments": {"command": "engine.history"}}),
            call(4, "resources/read", {"uri": "halvorin://commands"}),
            call(5, "tools/call", {"name": "screenshot"}),
        ])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r["id"] for r in replies], [1, 2, None, 3, 4, 5])
        self.assertEqual(len(replies[0]["result"]["tools"]), 17)
        self.assertEqual(replies[1]["result"]["protocolVersion"], "2024-11-05")
        self.assertTrue(replies[1]["result"]["instructions"].endswith("\nBackend: headless engine, session `Untitled`."))
        self.assertEqual(replies[2]["error"]["code"], -32700)
        self.assertEqual(replies[3]["result"]["isError"], False)
        self.assertIn('"undo"', replies[3]["result"]["content"][0]["text"])
        listing = json.loads(replies[4]["result"]["contents"][0]["text"])
        self.assertIn("engine.history", [c["id"] for c in listing])
        self.assertEqual(replies[5]["result"]["content"][0]["text"],
                         "`ui.screenshot` needs the desktop app: start `halvorin --control 0` and use "
                         "`halvorin-cli mcp --connect PORT`")

    def test_connect_without_a_value_serves_in_process_and_unknown_options_are_refused(self):
        # A server started with a mistyped command line would serve something else than was asked for.
        status, replies, err = serve([call(1, "initialize")], "--sample")
        self.assertEqual((status, replies), (2, []))
        self.assertEqual(err, "halvorin-cli: mcp: unknown option `--sample` (usage: halvorin-cli mcp [--connect PORT] [--demo])\n")
        # `--connect` with nothing after it is the in-process server, as without the option.
        for options in ([], ["--connect"], ["--demo", "--connect"]):
            with self.subTest(options=options):
                status, replies, err = serve([call(1, "initialize"), call(2, "tools/call", {
                    "name": "execute", "arguments": {"command": "track.new", "params": {"name": "Lead"}}})], *options)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(replies[0]["result"]["instructions"].endswith(
                    "\nBackend: headless engine, session `Untitled`." if "--demo" not in options else "`."))
                self.assertEqual(replies[1]["result"]["isError"], False, replies[1])

    def test_connect_with_nothing_listening_keeps_serving(self):
        port = free_port()
        status, replies, err = serve([
            call(1, "initialize"),
            call(2, "tools/call", {"name": "execute", "arguments": {"command": "track.new"}}),
            call(3, "resources/read", {"uri": "halvorin://session"}),
            call(4, "ping"),
        ], "--connect", str(port), "--demo")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(replies[0]["result"]["instructions"].endswith(f"\nBackend: Halvorin app at 127.0.0.1:{port}."))
        result = replies[1]["result"]
        self.assertTrue(result["isError"])
        self.assertTrue(result["content"][0]["text"].startswith(f"cannot reach Halvorin at 127.0.0.1:{port}: "))
        self.assertEqual(replies[2]["error"]["code"], -32002)
        self.assertTrue(replies[2]["error"]["message"].startswith("cannot reach Halvorin at "))
        self.assertEqual(replies[3], {"id": 4, "jsonrpc": "2.0", "result": {}})

    def test_forwarding_to_the_app_with_a_reconnect(self):
        # The application drops the connection after the first answer; the second request is sent again on a
        # new connection and only its outcome reaches the client.
        def reply(index, line):
            if index == 0 and b'"id":2' in line:
                return None
            return b'{"ok":true,"result":{"png_base64":"iVBORw0KGgo="}}\n'

        app = FakeApp(reply)
        self.addCleanup(app.close)
        status, replies, err = serve([
            call(1, "tools/call", {"name": "click", "arguments": {"x": 1, "y": 2}}),
            call(2, "tools/call", {"name": "screenshot"}),
        ], "--connect", str(app.port))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(replies[1]["result"], {"content": [{"type": "image", "data": "iVBORw0KGgo=",
                                                             "mimeType": "image/png"}], "isError": False})
        self.assertEqual(app.lines, [b'{"id":1,"method":"ui.click","params":{"x":1,"y":2}}\n',
                                     b'{"id":2,"method":"ui.screenshot","params":{}}\n',
                                     b'{"id":3,"method":"ui.screenshot","params":{}}\n'])

    def test_invalid_utf8_ends_serving_with_a_failure(self):
        r = run("mcp", stdin=call(1, "ping").encode() + b"\n\xff\n" + call(2, "ping").encode() + b"\n")
        self.assertFails(r, "stream did not contain valid UTF-8")
        self.assertEqual(r.stdout, b'{"id":1,"jsonrpc":"2.0","result":{}}\n')

    def test_replies_arrive_before_the_next_line_is_sent(self):
        p = subprocess.Popen([CLI, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            for i in range(3):
                p.stdin.write((call(i, "ping") + "\n").encode())
                p.stdin.flush()
                self.assertEqual(json.loads(p.stdout.readline()), {"id": i, "jsonrpc": "2.0", "result": {}})
            p.stdin.close()
            self.assertEqual(p.wait(timeout=60), 0)
        finally:
            p.kill() if p.poll() is None else None
            p.stdout.close()

    def test_a_long_pipelined_stream_is_answered_in_order(self):
        # The client writes every request without waiting; each must come back, in order, and the server
        # must still answer one more request at the end.
        count = 100_000
        p = subprocess.Popen([CLI, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def send():
            lines = []
            for i in range(count):
                if i % 2:
                    lines.append(call(i, "tools/call", {"name": "execute", "arguments": {"command": "engine.history"}}))
                else:
                    lines.append(call(i, "ping"))
            p.stdin.write(("\n".join(lines) + "\n").encode())
            p.stdin.flush()

        writer = threading.Thread(target=send)
        writer.start()
        try:
            for i in range(count):
                reply = json.loads(p.stdout.readline())
                self.assertEqual(reply["id"], i)
                if i % 2:
                    self.assertIs(reply["result"]["isError"], False)
                else:
                    self.assertEqual(reply["result"], {})
            writer.join()
            p.stdin.write((call("last", "ping") + "\n").encode())
            p.stdin.close()
            self.assertEqual(json.loads(p.stdout.readline()), {"id": "last", "jsonrpc": "2.0", "result": {}})
            self.assertEqual(p.stdout.read(), b"")
            self.assertEqual(p.wait(timeout=60), 0)
        finally:
            p.kill() if p.poll() is None else None
            writer.join()
            p.stdout.close()

