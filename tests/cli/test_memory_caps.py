import json
import os
import subprocess

from clitest import CLI, CliTest, run


def sanitized():
    """Whether the CLI is the sanitizer build, whose address space cannot be capped."""
    return b"libasan" in subprocess.run(["ldd", CLI], capture_output=True).stdout


def capped(argv, megabytes):
    """The command line and environment that run `argv` with at most `megabytes` of memory: an address-space
    cap, or for the sanitizer build (which reserves terabytes of address space for itself) its allocator's
    own cap on one allocation, an eighth of it."""
    env = dict(os.environ)
    if sanitized():
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               f":allocator_may_return_null=1:max_allocation_size_mb={max(megabytes // 8, 1)}")
        return argv, env
    return ["prlimit", f"--as={megabytes << 20}", *argv], env


def limited(argv, kind, value):
    """`argv` run under the limit `prlimit --{kind}={value}` as an unprivileged user (root is not held to a
    cap on processes), and its environment."""
    env = dict(os.environ)
    if sanitized():
        # The leak check at exit needs a thread of its own.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    pre = ["prlimit", f"--{kind}={value}"]
    if os.geteuid() == 0:
        pre = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + pre
    return pre + argv, env


class MemoryCapTest(CliTest):
    def test_bounces_under_thread_caps_succeed_or_fail_cleanly(self):
        # A 60 s session, bounced where threads cannot start (a cap on processes): whatever the cap, the
        # bounce succeeds or fails with one line and status 1, never an abort, and leaves no temporary behind.
        os.chmod(self.tmp, 0o777)
        noise = self.path("noise.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "24", noise, "synth", "60", "whitenoise",
                        "vol", "0.3"], check=True)
        session = self.path("s.brakel")
        r = run("run", "--cmd", "file.import_audio=" + json.dumps({"path": noise}), "--save", session)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.remove(noise)
        subprocess.run(["chmod", "-R", "a+rwX", self.tmp], check=True)
        before = sorted(os.listdir(self.tmp))
        caps = [("nproc", n) for n in (1, 2, 3, 4, 6, 8, 12)]
        bounced = None
        for kind, value in caps:
            with self.subTest(kind=kind, value=value):
                mix = self.path("mix.wav")
                argv, env = limited([CLI, "run", "--in", session, "--bounce", mix], kind, value)
                r = subprocess.run(argv, capture_output=True, env=env, timeout=300)
                err = r.stderr.decode()
                self.assertIn(r.returncode, (0, 1), err)
                if r.returncode == 1:
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("halvorin-cli: "), err)
                    self.assertFalse(os.path.exists(mix))
                else:
                    self.assertEqual(err, "")
                    with open(mix, "rb") as f:
                        data = f.read()
                    # Every bounce that succeeds is the same file.
                    if bounced is None:
                        bounced = data
                    self.assertTrue(data == bounced)
                    os.remove(mix)
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
        # Threads that cannot start leave the render's own thread to do the work.
        self.assertIsNotNone(bounced)
        self.assertEqual(len(bounced), 17280104)

    def test_a_request_line_larger_than_memory_is_answered_and_serving_goes_on(self):
        # A 300 MB line under a 512 MiB cap (for the sanitizer build: 64 MB lines, no allocation above 64 MB).
        size = (64 if sanitized() else 300) << 20
        big = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":"' + b"x" * size + b'"}\n'
        ping = b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n'
        argv, env = capped([CLI, "mcp"], 512)
        r = subprocess.run(argv, input=big + ping, capture_output=True, env=env, timeout=300)
        # (The sanitizer's allocator warns of the allocation it refused.)
        err = [l for l in r.stderr.decode().splitlines() if not (sanitized() and l.startswith("=="))]
        self.assertEqual((r.returncode, err), (0, []))
        replies = [json.loads(l) for l in r.stdout.decode().splitlines()]
        self.assertEqual(replies, [
            {"error": {"code": -32603, "message": "out of memory"}, "id": None, "jsonrpc": "2.0"},
            {"id": 2, "jsonrpc": "2.0", "result": {}},
        ])
