#pragma once
// Loading plug-in binaries.

#include <expected>
#include <filesystem>
#include <string>

namespace halvorin::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& o) noexcept;
  ~DynamicLibrary();

  // Loads the library; the error is the loader's own text.
  static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;
  bool loaded() const { return handle_ != nullptr; }
  void close();

 private:
  void* handle_ = nullptr;
};

}  // namespace halvorin::platform
