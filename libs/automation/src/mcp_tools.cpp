/*
 * Describes the MCP tools as JSON schemas and wraps what they return in the protocol's result
 * form. tool_definitions() assembles the list from tool() and small schema helpers, while the
 * text, error and image results share one wrapper, result_of(). Nothing here runs a tool or checks
 * arguments against a schema. The server picks the action by tool name, so a name listed here
 * needs a matching branch in Server::call_tool, or calling it answers "unknown tool".
 */
#include <halvorin/automation/mcp_tools.hpp>

namespace halvorin::automation::mcp {
namespace {

using json::Value;

Value typed(std::string_view type) {
  return Value{{"type", std::string(type)}};
}

// The choices keep their order: "string" with {"summary", "full"} gives {"type": "string", "enum":
// ["summary", "full"]}.
Value typed_enum(std::string_view type, std::initializer_list<std::string_view> choices) {
  Value v = typed(type);
  Value list = Value::array();
  for (auto c : choices) list.push_back(std::string(c));
  v["enum"] = std::move(list);
  return v;
}

// An empty schema accepts any JSON value. Positions need that, since they come as sample integers,
// {"seconds": x} objects or time strings.
Value any_value() {
  return Value::object();
}

// Built member by member so that a long text (a whole session report) is moved into place, not copied.
Value text_item(std::string text) {
  Value item = Value::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  return item;
}

// Success and failure have the same shape and differ only in `isError`. A failed tool is thus
// still a JSON-RPC result, not a JSON-RPC error, and clients must read the flag to notice.
Value result_of(Value item, bool is_error) {
  Value content = Value::array();
  content.push_back(std::move(item));
  Value r = Value::object();
  r["content"] = std::move(content);
  r["isError"] = is_error;
  return r;
}

}  // namespace

// `required` is written even when empty, and its names are not compared with `properties`, so the
// two must be kept in step by hand.
Value tool(std::string_view name, std::string_view description, Value properties,
           const std::vector<std::string>& required) {
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = properties.is_object() ? std::move(properties) : Value::object();
  Value req = Value::array();
  for (const auto& r : required) req.push_back(r);
  schema["required"] = std::move(req);
  Value def = Value::object();
  def["name"] = std::string(name);
  def["description"] = std::string(description);
  def["inputSchema"] = std::move(schema);
  return def;
}

// The descriptions stay whole, one per line, as clients see them.
// clang-format off
Value tool_definitions() {
  // The element schema lists no required members; Server::run_batch itself reports an element
  // without a usable `command` as a failed entry.
  Value calls = typed("array");
  Value item = typed("object");
  item["properties"] = Value{{"command", typed("string")}, {"params", typed("object")}};
  calls["items"] = std::move(item);

  // A list of types means either one fits, so a track can be given by name or by integer id. The
  // value is moved into import_audio below, so a second tool using it would need its own copy.
  Value track_kind = Value::object();
  track_kind["type"] = Value::array({"string", "integer"});

  Value list = Value::array();
  list.push_back(
      tool("list_commands", "List Halvorin commands (id, label, menu path, shortcut, params doc, enabled).",
           Value{{"filter", Value{{"type", "string"}, {"description", "substring of id or label"}}}}, {}));
  list.push_back(tool("execute", "Run one command by id with JSON params. Returns the command's result.",
                      Value{{"command", typed("string")}, {"params", typed("object")}}, {"command"}));
  list.push_back(tool("batch", "Run several commands in order; stops at the first error unless keep_going.",
                      Value{{"calls", std::move(calls)}, {"keep_going", typed("boolean")}}, {"calls"}));
  list.push_back(tool("inspect_session",
                      "The whole session as JSON: tracks (clips, inserts, sends, automation), busses, markers, groups, selection, transport.",
                      Value{{"detail", typed_enum("string", {"summary", "full"})}}, {}));
  list.push_back(tool("new_session", "Start a new session (optionally the built-in demo).",
                      Value{{"name", typed("string")},
                            {"sample_rate", typed("integer")},
                            {"template", typed_enum("string", {"blank", "demo"})}},
                      {}));
  list.push_back(
      tool("open_session", "Open a .brakel session file.", Value{{"path", typed("string")}}, {"path"}));
  // Whether `path` is needed depends on the session, which a plain `required` list cannot express,
  // so the list stays empty and the description tells it.
  list.push_back(tool(
      "save_session",
      "Save the session (path required the first time; replace: true to save over another existing file).",
      Value{{"path", typed("string")}, {"replace", typed("boolean")}}, {}));
  list.push_back(tool(
      "import_audio",
      "Import an audio file (WAV, AIFF, FLAC, MP3, OGG, AAC/M4A, ALAC, CAF) onto a new or existing track.",
      Value{{"path", typed("string")}, {"track", std::move(track_kind)}, {"at", any_value()}}, {"path"}));
  list.push_back(tool("bounce_mix", "Render the mix to an audio file. Returns peak dBFS and integrated LUFS.",
                      Value{{"path", typed("string")},
                            {"format", typed_enum("string", {"wav", "aiff", "flac"})},
                            {"bit_depth", typed("string")},
                            {"start", any_value()},
                            {"end", any_value()},
                            {"normalize", typed("boolean")}},
                      {"path"}));
  list.push_back(
      tool("parity", "Feature-parity report against the incumbent's menu catalog.", Value::object(), {}));
  // Tools marked APP_ONLY are listed whichever backend is in use; on the headless one they return
  // an error that tells how to reach the app.
  list.push_back(
      tool("screenshot", "APP_ONLY. Screenshot the app window (PNG).", Value{{"path", typed("string")}}, {}));
  list.push_back(tool("ui_inspect",
                      "APP_ONLY. UI state: front window, panels, layout rectangles of tracks, dialogs.",
                      Value::object(), {}));
  // The server passes on the value of `state` alone: {"state": {"window": "Mix"}} reaches the
  // backend as {"window": "Mix"}.
  list.push_back(tool("ui_set", "APP_ONLY. Set UI state fields, e.g. {\"window\": \"Mix\"}.",
                      Value{{"state", typed("object")}}, {"state"}));
  list.push_back(
      tool("menu_invoke",
           "APP_ONLY. Invoke a menu item like a click (may open its dialog), e.g. \"Track > New...\".",
           Value{{"path", typed("string")}}, {"path"}));
  list.push_back(tool("click", "APP_ONLY. Click at window coordinates (points).",
                      Value{{"x", typed("number")},
                            {"y", typed("number")},
                            {"button", typed("string")},
                            {"count", typed("integer")}},
                      {"x", "y"}));
  list.push_back(tool("drag", "APP_ONLY. Drag with the primary button.",
                      Value{{"x", typed("number")},
                            {"y", typed("number")},
                            {"to_x", typed("number")},
                            {"to_y", typed("number")}},
                      {"x", "y", "to_x", "to_y"}));
  list.push_back(tool("key", "APP_ONLY. Press a key with modifiers.",
                      Value{{"key", typed("string")},
                            {"cmd", typed("boolean")},
                            {"shift", typed("boolean")},
                            {"alt", typed("boolean")},
                            {"ctrl", typed("boolean")}},
                      {"key"}));
  return list;
}
// clang-format on

Value text_result(const Value& value) {
  return result_of(text_item(json::dump_pretty(value)), false);
}

// The message need not be a sentence: for a failed batch the server passes the JSON dump of its
// entries, so results of the calls that succeeded still reach the client.
Value error_result(std::string_view message) {
  return result_of(text_item(std::string(message)), true);
}

Value image_result(std::string_view png_base64) {
  return result_of(Value{{"type", "image"}, {"data", std::string(png_base64)}, {"mimeType", "image/png"}},
                   false);
}

}  // namespace halvorin::automation::mcp
