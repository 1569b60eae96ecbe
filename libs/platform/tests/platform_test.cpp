#include <halvorin/platform/dynlib.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/tcp.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

namespace hp = halvorin::platform;
namespace fs = std::filesystem;

namespace {
std::string fmt_size(std::size_t size) {
  return "f" + std::to_string(size);
}
}  // namespace

class Files : public ::testing::Test {
 protected:
  void SetUp() override { dir = *hp::make_temp_dir("halvorin-platform-"); }
  void TearDown() override {
    hp::faults::clear();
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(Files, WriteReadAndReplace) {
  const fs::path f = dir / "a.txt";
  ASSERT_TRUE(hp::write_file(f, "one"));
  EXPECT_EQ(*hp::read_text(f), "one");
  ASSERT_TRUE(hp::replace_file(dir / "a.tmp", f, "two"));
  EXPECT_EQ(*hp::read_text(f), "two");
  EXPECT_FALSE(hp::exists(dir / "a.tmp"));
  auto missing = hp::read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(Files, FailedReplaceKeepsTheTargetAndRemovesTheTemporary) {
  const fs::path f = dir / "s.brakel";
  ASSERT_TRUE(hp::write_file(f, "old"));
  for (auto op : {hp::faults::Op::Write, hp::faults::Op::Flush, hp::faults::Op::Rename}) {
    hp::faults::inject(op, ENOSPC);
    auto st = hp::replace_file(dir / "s.brakel.tmp", f, "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, ENOSPC);
    EXPECT_EQ(*hp::read_text(f), "old");
    EXPECT_FALSE(hp::exists(dir / "s.brakel.tmp"));
  }
  // A folder where the temporary file should be.
  fs::create_directory(dir / "blocked.tmp");
  EXPECT_FALSE(hp::replace_file(dir / "blocked.tmp", f, "new"));
  EXPECT_EQ(*hp::read_text(f), "old");
}

TEST_F(Files, ExclusiveCreation) {
  const fs::path f = dir / "Kick.wav";
  ASSERT_TRUE(hp::write_new_file(f, "x"));
  auto again = hp::write_new_file(f, "y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(*hp::read_text(f), "x");
  hp::faults::inject(hp::faults::Op::Flush, EIO);
  EXPECT_FALSE(hp::write_new_file(dir / "b.wav", "z"));
  EXPECT_FALSE(hp::exists(dir / "b.wav"));
  EXPECT_TRUE(hp::is_regular_file(f));
  EXPECT_FALSE(hp::is_regular_file(dir));
}

// Reading whole files, into bytes, text or a mapping: every size around the page and read sizes, the
// empty file, and the failures.
TEST_F(Files, WholeFileReadsAgreeAtEverySize) {
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 65536u, 65537u, (5u << 20) + 3u}) {
    std::string content(size, '\0');
    for (std::size_t k = 0; k < size; ++k) content[k] = static_cast<char>((k * 131 + size) & 0xFF);
    const fs::path f = dir / fmt_size(size);
    ASSERT_TRUE(hp::write_file(f, content));
    EXPECT_EQ(*hp::read_text(f), content) << size;
    const auto bytes = *hp::read_file(f);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content) << size;
    auto mapped = hp::MappedFile::open(f);
    ASSERT_TRUE(mapped) << size;
    auto view = mapped->bytes();
    ASSERT_EQ(view.size(), size);
    // Giving back every part in order, in odd-sized steps, loses nothing: the bytes still read the same.
    for (std::size_t at = 0; at < size; at += 24573)
      mapped->done_with(view.subspan(at, std::min<std::size_t>(24573, size - at)));
    hp::MappedFile moved = std::move(*mapped);
    EXPECT_EQ(std::string(moved.bytes().begin(), moved.bytes().end()), content) << size;
  }
  for (const fs::path& bad : {dir / "none", dir}) {
    auto mapped = hp::MappedFile::open(bad);
    ASSERT_FALSE(mapped) << bad;
    EXPECT_EQ(mapped.error().code, bad == dir ? EISDIR : ENOENT);
  }
  hp::faults::inject(hp::faults::Op::Open, EMFILE);
  EXPECT_EQ(hp::MappedFile::open(dir / "x").error().code, EMFILE);
}

TEST(DynamicLibrary, ReportsLoaderErrorsAndFindsSymbols) {
  auto bad = hp::DynamicLibrary::open("/nonexistent/plugin.so");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("plugin.so"), std::string::npos);
  auto libm = hp::DynamicLibrary::open("libm.so.6");
  ASSERT_TRUE(libm) << libm.error();
  EXPECT_NE(libm->symbol("cos"), nullptr);
  EXPECT_EQ(libm->symbol("no_such_symbol_here"), nullptr);
}

TEST(Tcp, LineExchangeAndTimeouts) {
  const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(srv, 1);
  const auto port = ntohs(addr.sin_port);
  std::thread peer([srv] {
    const int c = ::accept(srv, nullptr, nullptr);
    char buf[64];
    const auto n = ::recv(c, buf, sizeof buf, 0);
    std::string reply = std::string(buf, static_cast<std::size_t>(n));
    reply = "echo " + reply;
    ::send(c, reply.data(), reply.size(), 0);
    ::usleep(300000);  // then silence: the client's read times out
    ::close(c);
  });
  auto s = hp::TcpStream::connect("127.0.0.1", port, std::chrono::milliseconds(800));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->write_all("ping\n"));
  s->set_read_timeout(std::chrono::milliseconds(2000));
  EXPECT_EQ(*s->read_line(), "echo ping");
  s->set_read_timeout(std::chrono::milliseconds(50));
  auto t = s->read_line();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().timed_out);
  peer.join();
  ::close(srv);
  auto refused = hp::TcpStream::connect("127.0.0.1", port, std::chrono::milliseconds(800));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timed_out);
}
