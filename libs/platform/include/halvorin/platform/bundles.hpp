#pragma once
// Finding plug-in bundles on disk, shared by the plug-in hosts: each host names its bundle extension and
// where the binary sits inside a bundle; the bounded walk, the extension rule and the search-path lists
// are the same for all. Nothing here loads a binary or reports an error: whatever cannot be read is
// passed over.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvorin::platform::bundles {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxBundles = 4096;
inline constexpr std::size_t kEntryBudget = 100000;
inline constexpr std::size_t kMaxDepth = 8;
inline constexpr std::size_t kMaxBinaryCandidates = 64;

// The text after the last "." of a file name, unless the dot starts the name or the name is ".."; none
// when that text is not valid UTF-8.
std::optional<std::string_view> extension_of(std::string_view file_name);

// Whether the last component of `path` has the extension `ext`, ASCII case ignored.
bool has_extension(const fs::path& path, std::string_view ext);

// The recursive search beneath one folder: an entry (links followed) whose name has the extension `ext`
// is a bundle and is never searched inside; other folders are searched while `depth` stays at most 8.
// `budget` counts the entries examined and is shared by every folder of one search; the walk stops at
// 4096 bundles.
void walk(const fs::path& dir, std::size_t depth, std::string_view ext, std::vector<fs::path>& out,
          std::size_t& budget);

// Every bundle under the roots (a root that is itself an existing bundle counts as one): sorted, without
// duplicates, at most 4096; 100000 entries examined at most.
std::vector<fs::path> find_bundles(std::span<const fs::path> roots, std::string_view ext);

// The first, in path order, of the regular files of `dir` (with extension `ext` when given, case
// ignored); at most 64 candidates are taken in listing order.
std::optional<fs::path> first_file(const fs::path& dir, std::optional<std::string_view> ext);

// Splits a search-path list, empty entries dropped: with `windows_rules` at ";" outside double quotes
// (the quotes removed), otherwise at ":".
std::vector<fs::path> split_path_list(std::string_view list, bool windows_rules);

}  // namespace halvorin::platform::bundles
