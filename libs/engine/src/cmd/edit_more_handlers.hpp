#pragma once
// The handlers of the edit extras table, shared between its files.

#include "cmd/edit_handlers.hpp"

namespace halvorin::engine::cmd::edit_more {

GuardResult has_clip_gain_clipboard(const Engine& engine);   // "no clip gain has been copied"
GuardResult has_automation_clipboard(const Engine& engine);  // "no automation has been copied"

CmdResult copy_clip_gain(Engine& engine, const Value& params);
CmdResult paste_clip_gain(Engine& engine, const Value& params);
CmdResult paste_to_current_automation(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::edit_more
