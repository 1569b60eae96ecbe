/*
 * Finds VST3 bundles on disk and turns their layout and category text into values the host can
 * use. The default search path joins the system's usual folders with the VST3_PATH entries, the
 * scan of such roots is passed to the shared platform helpers, and one bundle is then resolved to
 * the file to load. Functions that hold system rules take the system as a parameter, so a layout
 * can be worked out on a machine that runs another one. File checks take an error code, so a path
 * that cannot be examined counts as absent.
 */
#include <halvorin/vst3_host/discovery.hpp>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <halvorin/base/text.hpp>
#include <halvorin/platform/bundles.hpp>

namespace halvorin::vst3_host::discovery {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return fs::path(v);
}

// Cuts at the last dot: "My.Synth.vst3" gives "My.Synth". A name whose only dot is in front, such
// as ".vst3", comes back whole rather than empty.
std::optional<std::string> stem_of(const fs::path& p) {
  const std::string s = p.filename().string();
  if (s.empty() || s == "..") return std::nullopt;
  const auto dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0) return s;
  return s.substr(0, dot);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

bool has_bundle_extension(const fs::path& name) {
  return platform::bundles::has_extension(name, "vst3");
}

// A folder whose base is not given is left out, while the fixed macOS and Linux folders are added
// regardless. Nothing here checks that a folder exists.
std::vector<fs::path> os_search_paths(TargetOs os, const std::optional<fs::path>& home,
                                      const std::optional<fs::path>& common,
                                      const std::optional<fs::path>& local) {
  std::vector<fs::path> out;
  switch (os) {
    case TargetOs::Windows:
      if (common) out.push_back(*common / "VST3");
      if (local) out.push_back(*local / "Programs" / "Common" / "VST3");
      break;
    case TargetOs::MacOs:
      if (home) out.push_back(*home / "Library/Audio/Plug-Ins/VST3");
      out.emplace_back("/Library/Audio/Plug-Ins/VST3");
      break;
    case TargetOs::Linux:
      if (home) out.push_back(*home / ".vst3");
      out.emplace_back("/usr/lib/vst3");
      out.emplace_back("/usr/local/lib/vst3");
      break;
  }
  return out;
}

std::vector<fs::path> split_path_list(TargetOs os, std::string_view value) {
  return platform::bundles::split_path_list(value, os == TargetOs::Windows);
}

std::vector<fs::path> default_search_paths() {
  auto out =
      os_search_paths(kThisOs, env_path("HOME"), env_path("COMMONPROGRAMFILES"), env_path("LOCALAPPDATA"));
  // The extra folders follow the defaults; they add to them and do not replace them.
  if (const char* extra = std::getenv("VST3_PATH")) {
    for (auto& p : split_path_list(kThisOs, extra)) out.push_back(std::move(p));
  }
  return out;
}

// The clamp comes before the cast because a negative depth would turn into a huge unsigned one; -1
// becomes 0.
void walk(const fs::path& dir, int depth, std::vector<fs::path>& out, std::size_t& budget) {
  platform::bundles::walk(dir, static_cast<std::size_t>(std::max(depth, 0)), "vst3", out, budget);
}

std::vector<fs::path> find_bundles(std::span<const fs::path> roots) {
  return platform::bundles::find_bundles(roots, "vst3");
}

std::optional<fs::path> bundle_binary(const fs::path& bundle) {
  return bundle_binary_for(kThisOs, bundle);
}

std::optional<fs::path> bundle_binary_for(TargetOs os, const fs::path& bundle) {
  std::error_code bec;
  // A plug-in that is a plain file is its own binary, so the folder layout is not looked at.
  if (fs::is_regular_file(bundle, bec)) return bundle;
  const auto stem = stem_of(bundle);
  if (!is_dir(bundle) || !stem) return std::nullopt;
  std::string arch;
  std::optional<std::string> ext;
  switch (os) {
    case TargetOs::MacOs:
      arch = "MacOS";
      break;
    case TargetOs::Windows:
      arch = "x86_64-win";
      ext = "vst3";
      break;
    case TargetOs::Linux:
      arch = "x86_64-linux";
      ext = "so";
      break;
  }
  const fs::path dir = bundle / "Contents" / arch;
  // For "Echo.vst3" this is Contents/x86_64-linux/Echo.so on Linux and Contents/MacOS/Echo,
  // without extension, on macOS.
  const fs::path candidate = dir / (ext ? *stem + "." + *ext : *stem);
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec)) return candidate;
  // Covers a bundle whose folder was renamed, so that its name no longer matches the binary
  // inside.
  return platform::bundles::first_file(dir, ext ? std::optional<std::string_view>(*ext) : std::nullopt);
}

std::vector<std::string> split_sub_categories(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A trailing bar leaves start equal to the size for one more pass, whose empty piece is dropped:
  // "Fx||EQ|" gives "Fx" and "EQ". At most 32 pieces are kept.
  while (start <= text.size() && out.size() < 32) {
    auto bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    const auto piece = base::trim(text.substr(start, bar - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = bar + 1;
  }
  return out;
}

// The order of the tests decides, not the order of the pieces: "Fx", "Reverb", "EQ" gives Eq.
// "Instrument" counts only as the first piece.
dsp::Category category_from_sub_categories(std::span<const std::string> pieces) {
  using dsp::Category;
  if (pieces.empty()) return Category::Other;
  if (base::eq_ignore_ascii_case(pieces.front(), "instrument")) return Category::Instrument;
  const auto any = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(pieces.begin(), pieces.end(), [&](const std::string& p) {
      return std::any_of(names.begin(), names.end(),
                         [&](std::string_view n) { return base::eq_ignore_ascii_case(p, n); });
    });
  };
  if (any({"filter", "eq"})) return Category::Eq;
  if (any({"dynamics"})) return Category::Dynamics;
  if (any({"reverb"})) return Category::Reverb;
  if (any({"delay"})) return Category::Delay;
  if (any({"modulation"})) return Category::Modulation;
  if (any({"distortion"})) return Category::Harmonic;
  if (any({"pitch shift"})) return Category::PitchShift;
  return Category::Other;
}

}  // namespace halvorin::vst3_host::discovery
