import json

from clitest import CliTest, FakeApp, free_port, run

OK_NULL = b'{"ok":true}\n'


class AppTest(CliTest):
    def fake(self, reply):
        app = FakeApp(reply)
        self.addCleanup(app.close)
        return app

    def test_command_ids_go_through_engine_execute(self):
        app = self.fake(lambda i, line: b'{"ok":true,"result":{"id":3,"name":"Audio 1"}}\n')
        r = run("app", "--port", str(app.port), "track.new")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), '{\n  "id": 3,\n  "name": "Audio 1"\n}\n')
        self.assertEqual(app.lines, [b'{"id":1,"method":"engine.execute","params":{"command":"track.new","params":{}}}\n'])

    def test_methods_and_parameters(self):
        cases = [
            (["ui.inspect"], b'{"id":1,"method":"ui.inspect","params":{}}\n'),
            (["ui.theme", '{"mode": "light"}'],
             b'{"id":1,"method":"engine.execute","params":{"command":"ui.theme","params":{"mode":"light"}}}\n'),
            (["x", "[1]"], b'{"id":1,"method":"x","params":[1]}\n'),
        ]
        for args, line in cases:
            app = self.fake(lambda i, l: OK_NULL)
            r = run("app", *args, "--port", str(app.port))
            self.assertEqual((r.returncode, r.stdout), (0, b"null\n"), args)
            self.assertEqual(app.lines, [line])
        # A word too many or an option it does not know: a usage error, and nothing is sent.
        for args in [["x", "[1]", "extra"], ["app.quit", "--flag"], ["-x"]]:
            app = self.fake(lambda i, l: OK_NULL)
            r = run("app", *args, "--port", str(app.port))
            self.assertEqual((r.returncode, r.stdout), (2, b""), args)
            self.assertEqual(app.lines, [])

    def test_port_from_the_environment_and_the_option(self):
        app = self.fake(lambda i, l: OK_NULL)
        r = run("app", "ping", env={"HALVORIN_CONTROL_PORT": str(app.port)})
        self.assertEqual((r.returncode, r.stdout), (0, b"null\n"), r.stderr)
        r = run("app", "--port", str(app.port), "ping", env={"HALVORIN_CONTROL_PORT": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFails(run("app", "ping", env={"HALVORIN_CONTROL_PORT": ""}),
                         "127.0.0.1:: invalid socket address syntax")
        self.assertFails(run("app", "--port", "localhost:7979", "ping"),
                         "localhost:7979: invalid socket address syntax")

    def test_failures(self):
        self.assertFails(run("app"), "app [--port P] METHOD [JSON]")
        self.assertFails(run("app", "--port", "1"), "app [--port P] METHOD [JSON]")
        app = self.fake(lambda i, l: OK_NULL)
        r = run("app", "--port", str(app.port), "track.new", '{"a":')
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("halvorin-cli: track.new: bad JSON: "), r.stderr)
        self.assertEqual(app.lines, [])
        port = free_port()
        r = run("app", "--port", str(port), "ping")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith(f"halvorin-cli: cannot reach Halvorin at 127.0.0.1:{port}: "),
                        r.stderr)

    def test_replies(self):
        cases = [
            (b'{"ok":false,"error":"no such track"}\n', "no such track"),
            (b'{"ok":false}\n', "error"),
            (b'{"ok":"true","result":1}\n', "error"),
            (b'[1]\n', "error"),
        ]
        for reply, message in cases:
            app = self.fake(lambda i, l, reply=reply: reply)
            self.assertFails(run("app", "--port", str(app.port), "ui.inspect"), message)

    def test_closed_connection_is_retried_once(self):
        # The first connection closes without answering; the request goes again with the next id.
        app = self.fake(lambda i, l: None if i == 0 else b'{"ok":true,"result":"again"}\n')
        r = run("app", "--port", str(app.port), "engine.parity")
        self.assertEqual((r.returncode, r.stdout), (0, b'"again"\n'), r.stderr)
        self.assertEqual(app.lines, [b'{"id":1,"method":"engine.parity","params":{}}\n',
                                     b'{"id":2,"method":"engine.parity","params":{}}\n'])
        self.assertEqual(app.connections, 2)
        # Closed twice: the second outcome is reported, no third attempt.
        app = self.fake(lambda i, l: None)
        self.assertFails(run("app", "--port", str(app.port), "engine.parity"), "connection closed")
        self.assertEqual(len(app.lines), 2)
