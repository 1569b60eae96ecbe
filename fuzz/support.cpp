#include "support.hpp"

#include <halvorin/engine/registry.hpp>
#include <halvorin/platform/files.hpp>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace halvorin::fuzz {

namespace {

void forbid_writes() {
  using platform::faults::Op;
  for (Op op : {Op::Write, Op::Flush, Op::Rename, Op::CreateDir})
    platform::faults::inject(op, EROFS, INT_MAX);
}

}  // namespace

WritesAllowed::WritesAllowed() {
  (void)sandbox();
  platform::faults::clear();
}

WritesAllowed::~WritesAllowed() {
  forbid_writes();
}

const std::string& sandbox() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "halvorin-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) finding("cannot make the sandbox folder", templ);
    // Settings and plug-in caches that commands keep under the home folder land here too.
    ::setenv("HOME", templ.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", templ.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", templ.c_str(), 1);
    forbid_writes();
    return templ;
  }();
  // Registered once the name is complete, so the removal runs before the name is destroyed at exit. The
  // folder only ever holds what the targets themselves wrote before the faults took hold.
  static const bool removed_at_exit = (std::atexit([] {
                                         std::error_code ec;
                                         std::filesystem::remove_all(dir, ec);
                                       }),
                                       true);
  (void)removed_at_exit;
  return dir;
}

std::string session_text(const engine::Engine& engine) {
  auto text = engine.session().to_json();
  if (!text) finding("the session cannot be written", text.error().message());
  return std::move(*text);
}

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The names of a command's own parameters: the words that open an entry of the outer braces of its
// parameter text ("{path | paths: [..], at?}" names path, paths and at). Words inside values, notes in
// parentheses and the result after the arrow are no parameters: matching the text anywhere kept
// `edit.nudge` out for "direction" and `edit.select` for "(Clip List files)". A "|" joins alternative
// parameters only before an entry's ":"; after it, it joins alternative values ("kind?: audio|folder"
// names no parameter "folder", which kept `track.new` out).
std::vector<std::string_view> parameter_names(std::string_view text) {
  std::vector<std::string_view> names;
  int depth = 0;
  bool entry = false;
  bool value = false;  // past the ":" of the current entry
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[' || c == '(') {
      entry = ++depth == 1 && c == '{';
    } else if (c == '}' || c == ']' || c == ')') {
      if (--depth <= 0) break;
    } else if (depth == 1 && c == ':') {
      value = true;
      entry = false;
    } else if (depth == 1 && (c == ',' || (c == '|' && !value))) {
      entry = true;
      value = false;
    } else if (entry && is_name_char(c)) {
      std::size_t j = i;
      while (j < text.size() && is_name_char(text[j])) ++j;
      names.push_back(text.substr(i, j - i));
      i = j - 1;
      entry = false;
    } else if (c != ' ') {
      entry = false;
    }
  }
  return names;
}

}  // namespace

bool is_excluded_command(std::string_view id) {
  const engine::CommandSpec* row = engine::find_command(id);
  if (!row) return false;  // refused before anything runs
  // Commands that name a file or folder would write or read outside the sandbox.
  for (std::string_view name : parameter_names(row->params))
    for (std::string_view word : {"path", "paths", "dir", "folder", "file", "files"})
      if (name == word) return true;
  for (std::string_view word :
       {"bounce", "render", "stems", "freeze", "plugins", "scan", "quillon", "print", "app."})
    if (id.find(word) != std::string_view::npos) return true;
  return false;
}

bool mentions_excluded(const json::Value& v) {
  static constexpr std::string_view kFileTools[] = {"open_session", "save_session", "import_audio",
                                                    "bounce_mix",   "screenshot",   "menu_invoke"};
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::string_view tool : kFileTools)
      if (s == tool) return true;
    return is_excluded_command(s);
  }
  if (v.is_object() || v.is_array())
    for (const auto& [key, item] : v.items())
      if (is_excluded_command(key) || mentions_excluded(item)) return true;
  return false;
}

}  // namespace halvorin::fuzz
