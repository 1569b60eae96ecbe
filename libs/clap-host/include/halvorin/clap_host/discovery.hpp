#pragma once
// Finding CLAP bundles: the search roots, the bundles beneath them, the binary inside a bundle, and the
// category a plug-in's features name. Nothing here loads a binary or reports an error: whatever cannot be
// read is passed over. (The module is named `discovery` because `scan` is the entry point that lists
// plug-ins.)

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/platform/bundles.hpp>

namespace halvorin::clap_host::discovery {

using Path = std::filesystem::path;

// The limits of the shared bundle walk.
inline constexpr std::size_t kMaxBundles = platform::bundles::kMaxBundles;
inline constexpr std::size_t kEntryBudget = platform::bundles::kEntryBudget;
inline constexpr std::size_t kMaxDepth = platform::bundles::kMaxDepth;
inline constexpr std::size_t kMaxBinaryCandidates = platform::bundles::kMaxBinaryCandidates;

// The standard folders followed by the entries of CLAP_PATH (split like PATH: ":" on this system, empty
// entries dropped).
std::vector<Path> default_search_paths();

// The standard folders: on Linux HOME/.clap (when HOME is set), then /usr/lib/clap; on Windows
// COMMONPROGRAMFILES/CLAP, then LOCALAPPDATA/Programs/Common/CLAP, each only when its variable is set.
std::vector<Path> os_search_paths(const std::optional<Path>& home, const std::optional<Path>& common,
                                  const std::optional<Path>& local);

// Splits a search-path list: entries separated by ":", empty entries dropped.
std::vector<Path> split_path_list(std::string_view list);

// Every bundle under the roots: sorted, without duplicates, at most 4096; 100000 entries examined at most.
std::vector<Path> find_bundles(std::span<const Path> roots);

// The recursive search beneath one folder; `budget` is shared by every folder of one `find_bundles`.
void walk(const Path& dir, std::size_t depth, std::vector<Path>& out, std::size_t& budget);

// The loadable file of a bundle: the bundle itself when it is a file, else
// Contents/x86_64-linux/<stem>.so, else the first regular file (in path order) of that folder.
std::optional<Path> bundle_executable(const Path& bundle);

// Whether a name has the extension `ext` (ASCII case ignored): the text after the last "." that is not
// the first character of the name.
bool has_extension(const Path& name, std::string_view ext);

dsp::Category category_from_features(std::span<const std::string> features);

}  // namespace halvorin::clap_host::discovery
