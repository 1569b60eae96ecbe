// Drives `halvorin-cli mcp` through the official MCP TypeScript SDK's stdio client and prints what it saw
// as one JSON object. Usage: node client.mjs CLI [mcp options...]. With HALVORIN_SDK_TONE set (a WAV file)
// the server also gets this environment, imports the tone, inserts the CLAP test gain and bounces to
// HALVORIN_SDK_OUT, inspecting the session before and after the bounce.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { basename, extname } from "node:path";

const [cli, ...options] = process.argv.slice(2);
const tone = process.env.HALVORIN_SDK_TONE;
const transport = new StdioClientTransport({
  command: cli,
  args: ["mcp", ...options],
  stderr: "inherit",
  ...(tone ? { env: { ...process.env } } : {}),
});
const client = new Client({ name: "halvorin-cli-test", version: "1.0.0" });
await client.connect(transport);

const out = {};
out.serverVersion = client.getServerVersion();
out.capabilities = client.getServerCapabilities();
out.instructions = client.getInstructions();
out.tools = (await client.listTools()).tools;
if (tone) {
  out.imported = await client.callTool({ name: "import_audio", arguments: { path: tone } });
  out.inserted = await client.callTool({
    name: "execute",
    arguments: {
      command: "mix.insert",
      params: { track: basename(tone, extname(tone)), plugin: "clap:test.gain" },
    },
  });
  out.before = await client.callTool({ name: "inspect_session", arguments: {} });
  out.bounce = await client.callTool({ name: "bounce_mix", arguments: { path: process.env.HALVORIN_SDK_OUT } });
  out.after = await client.callTool({ name: "inspect_session", arguments: {} });
}
out.history = await client.callTool({ name: "execute", arguments: { command: "engine.history" } });
out.unknownTool = await client.callTool({ name: "no_such_tool", arguments: {} });
out.batch = await client.callTool({
  name: "batch",
  arguments: { calls: [{ command: "engine.history" }, { command: "no.such" }] },
});
out.resources = (await client.listResources()).resources;
out.session = await client.readResource({ uri: "halvorin://session" });
out.commands = await client.readResource({ uri: "halvorin://commands" });
try {
  await client.readResource({ uri: "halvorin://nothing" });
  out.readError = null;
} catch (e) {
  out.readError = { code: e.code, message: e.message };
}
await client.ping();
await client.close();
console.log(JSON.stringify(out));
