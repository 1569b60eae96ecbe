#pragma once
// Helpers of the DSP tests: temporary folders, running peer tools, test signals.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::dsp::test {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvorin-dsp-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command and returns its standard output (and error when asked), or none on a non-zero
// exit status.
inline std::optional<std::string> capture(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

inline bool have_tool(std::string_view tool) {
  return capture("command -v " + std::string(tool) + " >/dev/null 2>&1").has_value();
}

inline std::vector<float> sine(double freq, double rate, std::size_t frames, double amp = 1.0,
                               double phase = 0.0) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate + phase));
  return out;
}

}  // namespace halvorin::dsp::test
