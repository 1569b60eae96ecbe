#pragma once
// Shared helpers of the CLAP host tests: temporary folders, bundles made from the test plug-in libraries,
// the test plug-in's probe and a capturing log sink.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <halvorin/base/log.hpp>
#include <halvorin/platform/dynlib.hpp>

#include "probe.hpp"

namespace halvorin::clap_host::test {

namespace fs = std::filesystem;

inline const fs::path kGood = HALVORIN_TEST_CLAP_GOOD;
inline const fs::path kNoFactory = HALVORIN_TEST_CLAP_NOFACTORY;
inline const fs::path kVersion0 = HALVORIN_TEST_CLAP_VERSION0;
inline const fs::path kNoEntry = HALVORIN_TEST_CLAP_NOENTRY;
inline const fs::path kInitFails = HALVORIN_TEST_CLAP_INITFAILS;
inline const fs::path kInitThrows = HALVORIN_TEST_CLAP_INITTHROWS;
inline const fs::path kCountThrows = HALVORIN_TEST_CLAP_COUNTTHROWS;
inline const fs::path kCrashes = HALVORIN_TEST_CLAP_CRASHES;
inline const fs::path kHangs = HALVORIN_TEST_CLAP_HANGS;
inline const fs::path kRounding = HALVORIN_TEST_CLAP_ROUNDING;

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("halvorin-clap-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

inline void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A single-file bundle at `where` that is a link to a test library: the loader maps the same object, so
// the probe read through `kGood` sees its calls.
inline fs::path link_bundle(const fs::path& library, const fs::path& where) {
  fs::create_directories(where.parent_path());
  fs::create_symlink(library, where);
  return where;
}

// The good library's probe, reached by loading it once more.
inline halvorin_test::Probe& probe() {
  static auto* lib = new platform::DynamicLibrary(std::move(*platform::DynamicLibrary::open(kGood)));
  using Fn = halvorin_test::Probe* (*)();
  return *reinterpret_cast<Fn>(lib->symbol("halvorin_test_probe"))();
}

struct LogLine {
  base::log::Level level;
  std::string target;
  std::string message;
};

// Captures log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = base::log::set_sink([this](base::log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { base::log::set_sink(previous_); }
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<LogLine> with_target(std::string_view target) {
    std::vector<LogLine> out;
    for (auto& l : lines())
      if (l.target == target) out.push_back(l);
    return out;
  }

 private:
  base::log::Sink previous_;
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace halvorin::clap_host::test
