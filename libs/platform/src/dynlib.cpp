#include <halvorin/platform/dynlib.hpp>
#include <halvorin/platform/files.hpp>

#include "fd.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace halvorin::platform {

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

// Reads exactly `size` bytes at `offset`; false when the file ends first or the read fails.
bool read_exactly(int fd, void* out, std::size_t size, std::uint64_t offset) {
  return read_at(fd, out, size, offset) == size;
}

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
  if (!read_exactly(fd.get(), ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return Err("not an ELF file");
  if (ident[EI_CLASS] != kClass || ident[EI_DATA] != kData) return Err("ELF file for another machine");
  ElfW(Ehdr) header{};
  if (!read_exactly(fd.get(), &header, sizeof header, 0))
    return Err("truncated ELF file: the header lies beyond its end");
  if (kMachine != EM_NONE && header.e_machine != kMachine) return Err("ELF file for another machine");
  if (header.e_type != ET_DYN) return Err("not a shared library");
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum == PN_XNUM)
    return Err("malformed ELF file: unusable program headers");

  const std::uint64_t table_size = std::uint64_t{header.e_phnum} * header.e_phentsize;
  if (!within(header.e_phoff, table_size, file_size))
    return Err("truncated ELF file: the program headers lie beyond its end");
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!read_exactly(fd.get(), segments.data(), table_size, header.e_phoff))
    return Err("truncated ELF file: the program headers lie beyond its end");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.p_type == PT_NULL) continue;
    if (!within(s.p_offset, s.p_filesz, file_size))
      return Err(fmt::format("truncated ELF file: segment {} lies beyond its end", i));
  }
  return {};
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
  // The loader would see only the text before a NUL and load another file than the one named.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(nul_path_error().message);
  // A bare name is searched for by the loader among the system's own libraries; only files named by a
  // path (every plug-in) are checked. A file that cannot be opened is left to the loader to report.
  if (path.native().find('/') != std::string::npos) {
    bool unopened = false;
    if (auto checked = check_elf(path, unopened); !checked && !unopened)
      return std::unexpected(std::move(checked.error()));
  }
  // Symbols of one plug-in must not resolve those of another, hence RTLD_LOCAL.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return std::unexpected(std::string(e ? e : "cannot load library"));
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
