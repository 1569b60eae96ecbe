#pragma once
// What the targets that run commands share: a sandbox that keeps fuzzed commands from leaving files
// behind, the session text that "unchanged" is measured by, and the commands kept out.

#include <halvorin/engine/engine.hpp>
#include <halvorin/json/value.hpp>

#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvorin::fuzz {

// A private folder for this process (on /dev/shm when it exists), made the home directory. Every
// file write and folder creation through the platform layer fails from then on, so no fuzzed command can put
// or replace a file anywhere; reads still work.
const std::string& sandbox();

// Lets the platform layer write again while it lives, for a target that checks a writer of files: what it
// writes goes into the sandbox, and only its own code runs meanwhile.
class WritesAllowed {
 public:
  WritesAllowed();
  ~WritesAllowed();
  WritesAllowed(const WritesAllowed&) = delete;
  WritesAllowed& operator=(const WritesAllowed&) = delete;
};

// The session as the document text; a session that cannot be written is a finding.
std::string session_text(const engine::Engine& engine);

// Commands no target runs with fuzzed parameters: those that name files or folders (they belong to the
// readers' own targets), render whole mixes, scan or load plug-in folders, or start servers.
bool is_excluded_command(std::string_view id);

// Whether any string anywhere in `v` is an excluded command id or names a file-handling MCP tool.
bool mentions_excluded(const json::Value& v);

}  // namespace halvorin::fuzz
