#pragma once
// The files a session plays may never be the target of a file the program writes for the user (a bounce,
// a stem, an export, a saved session or preset): writing one would replace a take with what was made from
// it. Nor may any of them but a save of the session take the place of its own document. Every writer of a
// user's file asks here first.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <filesystem>
#include <optional>

namespace halvorin::engine::io {

// Why `target` may not be written: it is a medium that the session, its undo history or its clipboard
// refers to (by a source's or a movie's path, or as the file its audio is read from). The same file is
// found by identity (device and inode, links followed) when it exists, else by its path with links
// resolved. None when it may be written.
std::optional<EngineError> medium_target(const Engine& engine, const std::filesystem::path& target);
// Why `target` may not be written by anything but a save of the session: it is the session's own document
// (the file it was opened from or last saved to, under any name or link), or one of the numbered backups
// its saves keep of it. An export over either would lose the session. None when it may be written.
std::optional<EngineError> own_document(const Engine& engine, const std::filesystem::path& target);
// Why a file the program writes for the user (a bounce, a stem, an export, a preset) may not go to
// `target`: `medium_target`'s reason, else `own_document`'s.
std::optional<EngineError> written_target(const Engine& engine, const std::filesystem::path& target);

}  // namespace halvorin::engine::io
