#include <halvorin/platform/descriptors.hpp>
#include <halvorin/platform/dynlib.hpp>
#include <halvorin/platform/files.hpp>

#include "fd.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace halvorin::platform {

namespace faults {
namespace {
std::mutex g_mutex;
int g_code = 0;
int g_count = 0;
}  // namespace

void inject_load_failure(int code, int count) {
  const std::lock_guard lock(g_mutex);
  g_code = code;
  g_count = count;
}

// The injected error for this load, or 0.
int take_load() {
  const std::lock_guard lock(g_mutex);
  if (g_count <= 0) return 0;
  --g_count;
  return g_code;
}
}  // namespace faults

namespace {

constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

#if defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned kMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr unsigned kMachine = EM_S390;
#else
constexpr unsigned kMachine = EM_NONE;  // unknown here: the loader alone judges the architecture
#endif

// Whether [offset, offset + size) lies within a file of `file_size` bytes, without overflowing.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// The check itself; `unopened` is set when the file could not be opened at all (the loader then reports
// that in its own words).
std::expected<void, std::string> check_elf(const std::filesystem::path& path, bool& unopened) {
  using Err = std::unexpected<std::string>;
  // Non-blocking, so that a FIFO planted under a plug-in's name is refused instead of waited on.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  unopened = fd.get() < 0;
  if (unopened) return Err(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  unsigned char ident[EI_NIDENT] = {};
  if (read_exactly(fd.get(), ident, sizeof ident, 0) != 0 || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return Err("not an ELF file");
  if (ident[EI_CLASS] != kClass || ident[EI_DATA] != kData) return Err("ELF file for another machine");
  ElfW(Ehdr) header{};
  if (read_exactly(fd.get(), &header, sizeof header, 0) != 0)
    return Err("truncated ELF file: the header lies beyond its end");
  if (kMachine != EM_NONE && header.e_machine != kMachine) return Err("ELF file for another machine");
  if (header.e_type != ET_DYN) return Err("not a shared library");
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum == PN_XNUM)
    return Err("malformed ELF file: unusable program headers");

  const std::uint64_t table_size = std::uint64_t{header.e_phnum} * header.e_phentsize;
  if (!within(header.e_phoff, table_size, file_size))
    return Err("truncated ELF file: the program headers lie beyond its end");
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (read_exactly(fd.get(), segments.data(), table_size, header.e_phoff) != 0)
    return Err("truncated ELF file: the program headers lie beyond its end");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.p_type == PT_NULL) continue;
    if (!within(s.p_offset, s.p_filesz, file_size))
      return Err(fmt::format("truncated ELF file: segment {} lies beyond its end", i));
  }
  return {};
}

// Whether the loader failed for want of address space (a cap on it): its text names a mapping or an
// allocation that failed, and a mapping as large as a library with its dependencies cannot be made now
// either. The loader keeps the system's error to itself, and a failed mapping may have other reasons (a
// file system that does not allow running programs).
bool short_of_address_space(std::string_view text) {
  constexpr std::string_view kSigns[] = {"failed to map segment", "cannot map zero-fill pages",
                                         "cannot allocate memory", "out of memory",
                                         "cannot create shared object descriptor"};
  if (std::ranges::none_of(kSigns, [&](std::string_view sign) { return text.find(sign) != text.npos; }))
    return false;
  constexpr std::size_t kLibraries = std::size_t{256} << 20;
  void* probe = ::mmap(nullptr, kLibraries, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return true;
  ::munmap(probe, kLibraries);
  return false;
}

}  // namespace

std::expected<void, std::string> check_binary(const std::filesystem::path& path) {
  bool unopened = false;
  return check_elf(path, unopened);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  close();
}

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  auto lib = load(path);
  if (!lib) return std::unexpected(std::move(lib.error().text));
  return std::move(*lib);
}

std::expected<DynamicLibrary, DynamicLibrary::LoadError> DynamicLibrary::load(const std::filesystem::path& path) {
  // The loader would see only the text before a NUL and load another file than the one named.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(LoadError{nul_path_error().message});
  // A bare name is searched for by the loader among the system's own libraries; only files named by a
  // path (every plug-in) are checked. A file that cannot be opened is left to the loader to report.
  if (path.native().find('/') != std::string::npos) {
    bool unopened = false;
    if (auto checked = check_elf(path, unopened); !checked && !unopened)
      return std::unexpected(LoadError{std::move(checked.error())});
  }
  if (const int code = faults::take_load())
    return std::unexpected(
        LoadError{fmt::format("{}: {}", path.native(), std::strerror(code)), code == ENOMEM});
  // Symbols of one plug-in must not resolve those of another, hence RTLD_LOCAL.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    std::string text = e ? e : "cannot load library";
    const bool memory = short_of_address_space(text);
    return std::unexpected(LoadError{std::move(text), memory});
  }
  DynamicLibrary lib;
  lib.handle_ = h;
  return lib;
}

void* DynamicLibrary::symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::close() {
  if (handle_) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace halvorin::platform
