#pragma once
// Finding VST3 bundles: the search roots, the bundles beneath them, the binary inside a bundle, and the
// plug-in category from a class's sub-category text. Nothing here loads a binary or reports an error:
// whatever cannot be read is passed over. (The module is named `discovery` because `scan` is the
// registry's entry point that lists plug-ins.)

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/platform/bundles.hpp>

namespace halvorin::vst3_host::discovery {

enum class TargetOs { MacOs, Windows, Linux };

// The system this build runs on; `default_search_paths` and `bundle_binary` use its conventions.
inline constexpr TargetOs kThisOs = TargetOs::Linux;

// The limits of the shared bundle walk.
inline constexpr std::size_t kMaxBundles = platform::bundles::kMaxBundles;
inline constexpr std::size_t kEntryBudget = platform::bundles::kEntryBudget;
inline constexpr int kMaxDepth = static_cast<int>(platform::bundles::kMaxDepth);

// The standard folders of this system followed by the entries of `VST3_PATH` (split by the platform's
// path-list rules, empty entries dropped).
std::vector<std::filesystem::path> default_search_paths();

// The standard folders of `os` from the values of HOME, COMMONPROGRAMFILES and LOCALAPPDATA.
std::vector<std::filesystem::path> os_search_paths(TargetOs os,
                                                   const std::optional<std::filesystem::path>& home,
                                                   const std::optional<std::filesystem::path>& common,
                                                   const std::optional<std::filesystem::path>& local);

// Splits a path list: on Windows at ";" outside double quotes (quotes removed), elsewhere at ":".
std::vector<std::filesystem::path> split_path_list(TargetOs os, std::string_view value);

// Every bundle under the roots: sorted, without duplicates, at most 4096.
std::vector<std::filesystem::path> find_bundles(std::span<const std::filesystem::path> roots);

// The recursive search beneath one folder, sharing the result list and the entry budget.
void walk(const std::filesystem::path& dir, int depth, std::vector<std::filesystem::path>& out,
          std::size_t& budget);

// Whether a file name has the extension "vst3" in any letter case.
bool has_bundle_extension(const std::filesystem::path& name);

std::optional<std::filesystem::path> bundle_binary(const std::filesystem::path& bundle);
std::optional<std::filesystem::path> bundle_binary_for(TargetOs os, const std::filesystem::path& bundle);

// Split at "|", pieces trimmed, empty ones dropped, at most 32.
std::vector<std::string> split_sub_categories(std::string_view text);
dsp::Category category_from_sub_categories(std::span<const std::string> pieces);

}  // namespace halvorin::vst3_host::discovery
