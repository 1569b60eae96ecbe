"""The MCP server driven by a client nobody here wrote: the official TypeScript SDK's stdio client."""
import json
import os
import shutil
import subprocess
import unittest

from clitest import CLI, CliTest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_SOURCE = os.path.join(HERE, "mcp_client")


def client_dir():
    """A folder holding the client script with the pinned SDK installed: the source folder when
    scripts/setup has installed it there, else a copy under HALVORIN_NPM_DIR installed now."""
    if os.path.isdir(os.path.join(CLIENT_SOURCE, "node_modules", "@modelcontextprotocol", "sdk")):
        return CLIENT_SOURCE
    target = os.environ.get("HALVORIN_NPM_DIR")
    if not target:
        raise unittest.SkipTest("the MCP SDK is not installed (run scripts/setup)")
    os.makedirs(target, exist_ok=True)
    for name in ["package.json", "package-lock.json", "client.mjs"]:
        shutil.copyfile(os.path.join(CLIENT_SOURCE, name), os.path.join(target, name))
    if not os.path.isdir(os.path.join(target, "node_modules", "@modelcontextprotocol", "sdk")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=target, check=True, timeout=600,
                       capture_output=True)
    return target


class McpSdkTest(CliTest):
    def test_official_client_lists_calls_and_reads(self):
        folder = client_dir()
        r = subprocess.run(["node", os.path.join(folder, "client.mjs"), CLI], capture_output=True, timeout=180,
                           cwd=folder)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        seen = json.loads(r.stdout)
        self.assertEqual(seen["serverVersion"], {"name": "halvorin", "version": "0.6.0"})
        self.assertEqual(seen["capabilities"], {"resources": {}, "tools": {}})
        self.assertTrue(seen["instructions"].startswith("Halvorin is a digital audio workstation"))
        self.assertEqual(len(seen["tools"]), 17)
        self.assertEqual(seen["tools"][1]["inputSchema"]["required"], ["command"])
        self.assertFalse(seen["history"]["isError"])
        self.assertIn("undo", json.loads(seen["history"]["content"][0]["text"]))
        self.assertEqual(seen["unknownTool"]["content"][0]["text"], "unknown tool `no_such_tool`")
        self.assertTrue(seen["batch"]["isError"])
        entries = json.loads(seen["batch"]["content"][0]["text"])
        self.assertEqual([e["ok"] for e in entries], [True, False])
        self.assertEqual([r["uri"] for r in seen["resources"]], ["halvorin://session", "halvorin://commands"])
        session = json.loads(seen["session"]["contents"][0]["text"])
        self.assertIn("tracks", session)
        commands = json.loads(seen["commands"]["contents"][0]["text"])
        self.assertIn("engine.history", [c["id"] for c in commands])
        self.assertEqual(seen["readError"]["code"], -32002)
        self.assertIn("unknown resource halvorin://nothing", seen["readError"]["message"])
