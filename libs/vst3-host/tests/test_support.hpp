#pragma once
// Helpers of the VST3 host tests: temporary folders, environment variables, and a probe into the test
// plug-in modules (their counters and logs, read through functions the modules export).

#include <halvorin/base/log.hpp>

#include <fmt/format.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace halvorin::vst3_host::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("halvorin-vst3-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#ifdef HALVORIN_VST3_TEST_PLUGINS
inline fs::path plugin_root() {
  return HALVORIN_VST3_TEST_PLUGINS;
}
inline fs::path bundle(const std::string& folder, const std::string& name) {
  return plugin_root() / folder / (name + ".vst3");
}
inline fs::path binary(const std::string& folder, const std::string& name) {
  return bundle(folder, name) / "Contents" / "x86_64-linux" / (name + ".so");
}
#endif

// The exported observation functions of one test module. Opening the binary shares the host's mapping
// (the loader counts references), and keeps a failed module mapped so its counters can still be read.
class Probe {
 public:
  explicit Probe(const fs::path& binary) : handle_(::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Probe() {
    if (handle_) ::dlclose(handle_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool ok() const { return handle_ != nullptr; }
  int init_count() const { return call<int (*)()>("halvorin_test_init_count")(); }
  int exit_count() const { return call<int (*)()>("halvorin_test_exit_count")(); }
  long init_thread() const { return call<long (*)()>("halvorin_test_init_thread")(); }
  long exit_thread() const { return call<long (*)()>("halvorin_test_exit_thread")(); }
  std::string log() const {
    std::string buf(1 << 16, '\0');
    call<void (*)(char*, int)>("halvorin_test_log")(buf.data(), static_cast<int>(buf.size()));
    return buf.c_str();
  }
  void clear_log() const { call<void (*)()>("halvorin_test_clear_log")(); }
  void configure(float right_scale = 1.0f, bool refuse_mono = false, bool refuse_all = false,
                 int fail_process = 0, bool mono_only = false) const {
    call<void (*)(float, int, int, int, int)>("halvorin_test_configure")(right_scale, refuse_mono, refuse_all,
                                                                         fail_process, mono_only);
  }
  // Makes the factory claim `count` classes (-2: its own); answers the getClassInfo2 calls since the last
  // call.
  int class_count(int count) const { return call<int (*)(int)>("halvorin_test_class_count")(count); }
  void edit(unsigned id, double value) const {
    call<void (*)(unsigned, double)>("halvorin_test_edit")(id, value);
  }
  // Makes the gain smooth the changes that arrive with audio (see the plug-in); with `reset` it also clears
  // its smoothing when processing starts.
  void smooth(bool on, bool reset = false) const {
    call<void (*)(int)>("halvorin_test_smooth")(on ? (reset ? 2 : 1) : 0);
  }
  void change_latency(unsigned samples) const {
    call<void (*)(unsigned)>("halvorin_test_change_latency")(samples);
  }

 private:
  template <class F>
  F call(const char* name) const {
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }
  void* handle_;
};

// Collects what the host logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    old_ = base::log::set_sink(
        [this](base::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back(fmt::format("{} {}: {}", base::log::level_name(level), target, message));
        });
  }
  ~LogCapture() { base::log::set_sink(std::move(old_)); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  base::log::Sink old_;
};

}  // namespace halvorin::vst3_host::test
