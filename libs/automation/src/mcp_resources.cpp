/*
 * Builds the fixed resource listing and the instructions text that the MCP server sends back, the
 * latter ending with a description of the backend in use.
 */
#include <halvorin/automation/mcp_resources.hpp>

#include <fmt/format.h>

namespace halvorin::automation::mcp {

std::string instructions(std::string_view backend_description) {
  return fmt::format("{}\nBackend: {}.", kInstructions, backend_description);
}

json::Value resource_list() {
  // Clients send a listed URI back to read it, and the server matches it against these same
  // constants.
  const auto descriptor = [](std::string_view uri, std::string_view name, std::string_view description) {
    return json::Value{{"uri", std::string(uri)},
                       {"name", std::string(name)},
                       {"description", std::string(description)},
                       {"mimeType", "application/json"}};
  };
  return json::Value{
      {"resources", json::Value::array({descriptor(kSessionUri, "Session", "The open session as JSON"),
                                        descriptor(kCommandsUri, "Commands", "All commands")})}};
}

json::Value resource_template_list() {
  return json::Value{{"resourceTemplates", json::Value::array()}};
}

}  // namespace halvorin::automation::mcp
