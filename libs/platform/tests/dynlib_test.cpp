/*
 * Tests that check_binary refuses damaged or unsuitable files with a telling message, and that
 * DynamicLibrary::open gives the same refusal. The test reads its own executable, damages a fresh
 * copy for each case, writes it to a temporary directory and compares the error. Entries that are
 * not regular files come last.
 */
#include <halvorin/platform/dynlib.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace hp = halvorin::platform;
namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Refers into the string itself, so a case can damage a header field by assigning to it; the
// string must hold a whole header.
ElfW(Ehdr) & header_of(std::string& bytes) {
  return *reinterpret_cast<ElfW(Ehdr)*>(bytes.data());
}

// The const overload copies the header out, so reading a field needs no cast into the buffer.
ElfW(Ehdr) header_of(const std::string& bytes) {
  ElfW(Ehdr) h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

}  // namespace

// The test program is itself a position-independent ELF file of this machine: damaged copies of it
// stand for damaged plug-ins.
TEST(DynamicLibrary, DamagedBinariesAreRefusedBeforeTheLoaderMapsThem) {
  const fs::path dir = *hp::make_temp_dir("halvorin-dynlib-");
  const std::string good = read_bytes("/proc/self/exe");
  // The cut at 20000 bytes below must really shorten the file, as resize would otherwise pad it
  // with zeros.
  ASSERT_GT(good.size(), 20000u);
  ASSERT_EQ(header_of(good).e_type, ET_DYN) << "the test program is not PIE";
  const auto phoff = header_of(good).e_phoff;

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    // The expected start of the message, since some messages go on with details after it.
    std::optional<std::string> error;  // none: accepted
  };
  // Each damage is meant to reach a different check. Cut to 30 bytes, the file still has its ELF
  // magic but not a whole header, so it is truncated, while an empty one is not ELF at all. The
  // cut at phoff + 8 keeps the header and loses the table: with the table at 64, 72 bytes remain.
  const Case cases[] = {
      {"intact", [](std::string&) {}, std::nullopt},
      {"cut at 20000", [](std::string& b) { b.resize(20000); }, "truncated ELF file: segment"},
      {"cut inside the program headers", [&](std::string& b) { b.resize(phoff + 8); },
       "truncated ELF file: the program headers lie beyond its end"},
      {"cut inside the header", [](std::string& b) { b.resize(30); },
       "truncated ELF file: the header lies beyond its end"},
      {"empty", [](std::string& b) { b.clear(); }, "not an ELF file"},
      {"text", [](std::string& b) { b = "#!/bin/sh\necho plug-in\n"; }, "not an ELF file"},
      {"other machine", [](std::string& b) { header_of(b).e_machine = EM_SPARCV9; },
       "ELF file for another machine"},
      {"other class",
       [](std::string& b) { b[EI_CLASS] = b[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64; },
       "ELF file for another machine"},
      {"relocatable object", [](std::string& b) { header_of(b).e_type = ET_REL; }, "not a shared library"},
      {"program headers far away", [](std::string& b) { header_of(b).e_phoff = ~0ull >> 1; },
       "truncated ELF file: the program headers lie beyond its end"},
  };
  for (const auto& c : cases) {
    // Damage is done to a copy, so that no case sees the changes of the one before.
    std::string bytes = good;
    c.damage(bytes);
    const fs::path file = dir / "plugin.so";
    write_bytes(file, bytes);
    const auto checked = hp::check_binary(file);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
      continue;
    }
    // Stops the test here if the file was accepted, because error() may only be read when there is
    // no value.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().starts_with(*c.error)) << c.name << ": " << checked.error();
    const auto opened = hp::DynamicLibrary::open(file);
    ASSERT_FALSE(opened) << c.name;
    // The same text from open shows that the refusal came from the check and not from the system's
    // loader.
    EXPECT_EQ(opened.error(), checked.error()) << c.name;
  }

  // Entries that are no files are refused without being read (a FIFO would block a plain open).
  ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0600), 0);
  // The directory itself serves as the second entry that is no regular file.
  for (const fs::path& p : {dir / "fifo.so", dir}) {
    const auto checked = hp::check_binary(p);
    ASSERT_FALSE(checked) << p;
    EXPECT_EQ(checked.error(), "not a regular file") << p;
  }
  fs::remove_all(dir);
}
