#pragma once
// Loading plug-in binaries.

#include <expected>
#include <filesystem>
#include <string>

namespace halvorin::platform {

// Whether `path` is a shared library the system loader can map without touching bytes that are not
// there: a regular ELF file for this machine (class, byte order and architecture) whose program headers
// and segments all lie within the file. The loader maps segments straight from the file, so a truncated
// plug-in would otherwise fault the whole process (SIGBUS) on first touch instead of failing to load.
// The error says what is wrong with the file.
std::expected<void, std::string> check_binary(const std::filesystem::path& path);

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& o) noexcept;
  ~DynamicLibrary();

  // Loads the library; the error is the loader's own text, or why `check_binary` refused a file named by
  // a path (a bare name is left to the loader's search).
  static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);

  // The same, telling a library that is missing or broken from one the loader had no memory to map (an
  // address-space cap): the second is no fact about the library, and a later load may succeed.
  struct LoadError {
    std::string text;  // the loader's own
    bool out_of_memory = false;
  };
  static std::expected<DynamicLibrary, LoadError> load(const std::filesystem::path& path);
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;
  bool loaded() const { return handle_ != nullptr; }
  void close();

 private:
  void* handle_ = nullptr;
};

// Fault injection for tests: the next `count` loads by `DynamicLibrary::load` fail as if the loader had met
// the system's error `code` (ENOMEM: no memory to map the library).
namespace faults {
void inject_load_failure(int code, int count = 1);
}  // namespace faults

}  // namespace halvorin::platform
