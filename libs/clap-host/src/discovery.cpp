/*
 * Finds CLAP bundles on disk, picks the binary to load from one, and maps a plug-in's feature
 * words to a category. Search folders come from environment variables and fixed system locations,
 * and default_search_paths joins them into the list of roots that find_bundles can scan. Walking
 * folders and splitting path lists are left to the platform's bundle helpers, called here with
 * CLAP's extension. Bundle::open uses bundle_executable to get from a bundle to its library.
 */
#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/discovery.hpp>
#include <halvorin/platform/bundles.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace halvorin::clap_host::discovery {

namespace fs = std::filesystem;

namespace {

// Only an unset variable gives nullopt; one set to an empty string gives an empty path.
std::optional<Path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return Path(v);
}

}  // namespace

bool has_extension(const Path& name, std::string_view ext) {
  return platform::bundles::has_extension(name, ext);
}

// The folders are passed in rather than read here, so the result depends only on the arguments and
// the platform. On Linux a home of /home/u gives /home/u/.clap and then /usr/lib/clap; without a
// home only the second remains.
std::vector<Path> os_search_paths(const std::optional<Path>& home, const std::optional<Path>& common,
                                  const std::optional<Path>& local) {
  std::vector<Path> out;
#ifdef _WIN32
  (void)home;
  if (common) out.push_back(*common / "CLAP");
  if (local) out.push_back(*local / "Programs" / "Common" / "CLAP");
#else
  // The folders the CLAP format names for Linux.
  (void)common;
  (void)local;
  if (home) out.push_back(*home / ".clap");
  out.push_back("/usr/lib/clap");
#endif
  return out;
}

std::vector<Path> split_path_list(std::string_view list) {
  return platform::bundles::split_path_list(list, false);
}

std::vector<Path> default_search_paths() {
  auto out = os_search_paths(env_path("HOME"), env_path("COMMONPROGRAMFILES"), env_path("LOCALAPPDATA"));
  // Folders from CLAP_PATH are added after the standard ones, in the order they are listed.
  if (const char* extra = std::getenv("CLAP_PATH")) {
    for (auto& p : split_path_list(extra)) out.push_back(std::move(p));
  }
  return out;
}

void walk(const Path& dir, std::size_t depth, std::vector<Path>& out, std::size_t& budget) {
  platform::bundles::walk(dir, depth, "clap", out, budget);
}

std::vector<Path> find_bundles(std::span<const Path> roots) {
  return platform::bundles::find_bundles(roots, "clap");
}

// A plain file is its own binary. For a folder, Foo.clap leads to
// Foo.clap/Contents/x86_64-linux/Foo.so, and if that is not a regular file, to whatever first_file
// picks in the same folder. A path that cannot be examined, or is neither file nor folder, gives
// nullopt.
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
    // The suffix is appended, not swapped in: "Foo 1.2.clap" has the stem "Foo 1.2", and replacing
    // its extension would lose the ".2".
    candidate += ".so";
    std::error_code cec;
    if (fs::is_regular_file(candidate, cec)) return candidate;
  }
  return platform::bundles::first_file(dir, std::nullopt);
}

// The order of the groups decides, not the order of the features: {"reverb", "instrument"} gives
// Instrument because that group is tested first.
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
      // Groups with fewer than six names are padded with empty views; skipping those keeps an
      // empty feature string from matching.
      for (auto n : g.names)
        if (!n.empty() && base::eq_ignore_ascii_case(f, n)) return g.category;
    }
  }
  return Category::Other;
}

}  // namespace halvorin::clap_host::discovery
