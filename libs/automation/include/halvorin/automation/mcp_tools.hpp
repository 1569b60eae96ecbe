#pragma once
// The tools the MCP server offers: their definitions with input schemas and the two shapes of a tool
// result. What each tool runs is in the server.

#include <halvorin/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvorin::automation::mcp {

// {"name", "description", "inputSchema": {"type": "object", "properties", "required"}}.
json::Value tool(std::string_view name, std::string_view description, json::Value properties,
                 const std::vector<std::string>& required);

// The 17 definitions in their fixed order.
json::Value tool_definitions();

// {"content": [{"type": "text", "text": pretty JSON of value}], "isError": false}.
json::Value text_result(const json::Value& value);
// {"content": [{"type": "text", "text": message}], "isError": true}.
json::Value error_result(std::string_view message);
// {"content": [{"type": "image", "data": png_base64, "mimeType": "image/png"}], "isError": false}.
json::Value image_result(std::string_view png_base64);

}  // namespace halvorin::automation::mcp
