#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/discovery.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace halvorin::clap_host::discovery {

namespace fs = std::filesystem;

namespace {

std::optional<Path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return Path(v);
}

bool is_regular(const Path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first regular file of `dir` (at most 64 considered, in listing order), sorted by path.
std::optional<Path> first_regular_file(const Path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<Path> files;
  for (; it != fs::directory_iterator() && files.size() < kMaxBinaryCandidates; it.increment(ec)) {
    if (ec) break;
    if (is_regular(it->path())) files.push_back(it->path());
  }
  if (files.empty()) return std::nullopt;
  std::stable_sort(files.begin(), files.end());
  return files.front();
}

}  // namespace

bool has_extension(const Path& name, std::string_view ext) {
  const std::string file = name.filename().native();
  if (file == "..") return false;
  const auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view e = std::string_view(file).substr(dot + 1);
  return base::is_valid_utf8(e) && base::eq_ignore_ascii_case(e, ext);
}

std::vector<Path> os_search_paths(const std::optional<Path>& /*home*/, const std::optional<Path>& common,
                                  const std::optional<Path>& local) {
  std::vector<Path> out;
  if (common) out.push_back(*common / "CLAP");
  if (local) out.push_back(*local / "Programs" / "Common" / "CLAP");
  return out;
}

std::vector<Path> split_path_list(std::string_view list) {
  std::vector<Path> out;
  while (true) {
    const auto sep = list.find(':');
    const std::string_view entry = list.substr(0, sep);
    if (!entry.empty()) out.emplace_back(std::string(entry));
    if (sep == std::string_view::npos) break;
    list.remove_prefix(sep + 1);
  }
  return out;
}

std::vector<Path> default_search_paths() {
  auto out = os_search_paths(env_path("HOME"), env_path("COMMONPROGRAMFILES"), env_path("LOCALAPPDATA"));
  if (const char* extra = std::getenv("CLAP_PATH")) {
    for (auto& p : split_path_list(extra)) out.push_back(std::move(p));
  }
  return out;
}

void walk(const Path& dir, std::size_t depth, std::vector<Path>& out, std::size_t& budget) {
  if (depth > kMaxDepth || out.size() >= kMaxBundles) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (budget == 0 || out.size() > kMaxBundles - 1) return;
    --budget;
    const Path& p = it->path();
    std::error_code sec;
    const auto status = fs::status(p, sec);  // follows links
    if (sec || !fs::exists(status)) continue;
    if (has_extension(p, "clap")) {
      out.push_back(p);  // a bundle is never searched inside
      continue;
    }
    if (fs::is_directory(status)) walk(p, depth + 1, out, budget);
  }
}

std::vector<Path> find_bundles(std::span<const Path> roots) {
  std::vector<Path> out;
  std::size_t budget = kEntryBudget;
  for (const auto& root : roots) {
    std::error_code ec;
    if (has_extension(root, "clap")) {
      if (fs::exists(fs::status(root, ec)) && !ec) out.push_back(root);
      continue;
    }
    walk(root, 0, out, budget);
  }
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxBundles) out.resize(kMaxBundles);
  return out;
}

std::optional<Path> bundle_executable(const Path& bundle) {
  std::error_code ec;
  const auto status = fs::status(bundle, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(status)) return bundle;
  if (!fs::is_directory(status)) return std::nullopt;
  const Path dir = bundle / "Contents" / "x86_64-linux";
  const Path stem = bundle.filename().stem();
  if (!stem.empty()) {
    Path candidate = dir / stem;
    candidate += ".so";
    if (is_regular(candidate)) return candidate;
  }
  return first_regular_file(dir);
}

dsp::Category category_from_features(std::span<const std::string> features) {
  using dsp::Category;
  struct Group {
    std::array<std::string_view, 6> names;
    Category category;
  };
  static constexpr std::array<Group, 8> groups{{
      {{"instrument", "synthesizer", "sampler", "drum", "drum-machine"}, Category::Instrument},
      {{"equalizer", "filter"}, Category::Eq},
      {{"compressor", "limiter", "expander", "gate", "de-esser", "transient-shaper"}, Category::Dynamics},
      {{"reverb"}, Category::Reverb},
      {{"delay"}, Category::Delay},
      {{"chorus", "flanger", "phaser", "tremolo"}, Category::Modulation},
      {{"distortion"}, Category::Harmonic},
      {{"pitch-shifter", "pitch-correction"}, Category::PitchShift},
  }};
  for (const auto& g : groups) {
    for (const auto& f : features) {
      for (auto n : g.names)
        if (!n.empty() && base::eq_ignore_ascii_case(f, n)) return g.category;
    }
  }
  return Category::Other;
}

}  // namespace halvorin::clap_host::discovery
