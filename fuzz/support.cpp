#include "support.hpp"

#include <halvorin/engine/registry.hpp>
#include <halvorin/platform/files.hpp>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace halvorin::fuzz {

void finding(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\n== fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

const std::string& sandbox() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "halvorin-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) finding("cannot make the sandbox folder", templ);
    if (::chdir(templ.c_str()) != 0) finding("cannot enter the sandbox folder", templ);
    // Removed at exit; the folder only ever holds what the targets themselves write before the faults.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    using platform::faults::Op;
    for (Op op : {Op::Write, Op::Flush, Op::Rename, Op::CreateDir})
      platform::faults::inject(op, EROFS, INT_MAX);
    return templ;
  }();
  return dir;
}

std::string session_text(const engine::Engine& engine) {
  auto text = engine.session().to_json();
  if (!text) finding("the session cannot be written", text.error().message());
  return std::move(*text);
}

bool is_excluded_command(std::string_view id) {
  const engine::CommandSpec* row = engine::find_command(id);
  if (!row) return false;  // refused before anything runs
  for (std::string_view word : {"path", "folder", "directory", "file"})
    if (row->params.find(word) != std::string_view::npos) return true;
  for (std::string_view word : {"session.", "bounce", "render", "stems", "freeze", "export", "import",
                                "plugins", "scan", "server", "app."})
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
