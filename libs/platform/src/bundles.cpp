/*
 * Finds plug-in style bundles by file-name extension under a list of roots, picks one file from a
 * folder, and splits path lists. The search recurses through folders with one entry budget and one
 * result list shared by all roots, then sorts the results and removes duplicates. File system
 * errors are not reported: what cannot be read is skipped.
 */
#include <halvorin/platform/bundles.hpp>

#include <halvorin/base/text.hpp>

#include <algorithm>
#include <string>
#include <system_error>

namespace halvorin::platform::bundles {

// The text after the last dot: "a.tar.gz" gives "gz", "a." gives an empty extension, and ".hidden"
// gives none, since its only dot leads the name.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = file_name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

bool has_extension(const fs::path& path, std::string_view ext) {
  const std::string name = path.filename().native();
  const auto e = extension_of(name);
  return e && base::eq_ignore_ascii_case(*e, ext);
}

// Links are followed, so a link back to a parent would recurse forever but for the depth limit and
// the budget.
void walk(const fs::path& dir, std::size_t depth, std::string_view ext, std::vector<fs::path>& out,
          std::size_t& budget) {
  if (depth > kMaxDepth || out.size() >= kMaxBundles) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (budget == 0 || out.size() >= kMaxBundles) return;
    --budget;
    const fs::path entry = it->path();
    std::error_code sec;
    const auto status = fs::status(entry, sec);  // follows links
    if (sec || !fs::exists(status)) continue;
    // A match is not descended into, so bundles nested inside a bundle are not listed.
    if (has_extension(entry, ext)) {
      out.push_back(entry);
      continue;
    }
    if (fs::is_directory(status)) walk(entry, depth + 1, ext, out, budget);
  }
}

std::vector<fs::path> find_bundles(std::span<const fs::path> roots, std::string_view ext) {
  std::vector<fs::path> out;
  std::size_t budget = kEntryBudget;
  for (const auto& root : roots) {
    if (has_extension(root, ext)) {
      std::error_code ec;
      const auto status = fs::status(root, ec);
      if (!ec && fs::exists(status)) out.push_back(root);
      continue;
    }
    walk(root, 0, ext, out, budget);
  }
  // Overlapping roots can find the same path twice; sorting puts equal paths side by side, as
  // unique needs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxBundles) out.resize(kMaxBundles);
  return out;
}

std::optional<fs::path> first_file(const fs::path& dir, std::optional<std::string_view> ext) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> files;
  for (const fs::directory_iterator end; it != end && files.size() < kMaxBinaryCandidates; it.increment(ec)) {
    if (ec) break;
    fs::path p = it->path();
    std::error_code fec;
    if (!fs::is_regular_file(p, fec)) continue;
    if (ext && !has_extension(p, *ext)) continue;
    files.push_back(std::move(p));
  }
  if (files.empty()) return std::nullopt;
  // Directory order is unspecified, so the smallest path makes the choice repeatable while the
  // candidates stay under the cap.
  return *std::min_element(files.begin(), files.end());
}

// Empty items are dropped. With Windows rules, quotes are removed and protect semicolons: "a;b";c
// gives a;b and c.
std::vector<fs::path> split_path_list(std::string_view list, bool windows_rules) {
  std::vector<fs::path> out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (windows_rules && c == '"') {
      quoted = !quoted;
    } else if (windows_rules ? (c == ';' && !quoted) : c == ':') {
      if (!cur.empty()) out.emplace_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.emplace_back(cur);
  return out;
}

}  // namespace halvorin::platform::bundles
