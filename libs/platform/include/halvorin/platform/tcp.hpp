#pragma once
// A blocking TCP client with time-outs, for the desktop application's control channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace halvorin::platform {

struct NetError {
  bool timed_out = false;
  std::string message;
};

class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  // A moved stream keeps its read time-out and the bytes already received.
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  ~TcpStream();

  // Connects to host:port, giving up after `timeout`.
  static std::expected<TcpStream, NetError> connect(std::string_view host, std::uint16_t port,
                                                    std::chrono::milliseconds timeout);
  void set_read_timeout(std::chrono::milliseconds timeout);
  std::expected<void, NetError> write_all(std::string_view bytes);
  // Reads up to and including the next "\n" (the newline is removed); end of stream before any byte is
  // an error, a last line without newline is returned as it is.
  std::expected<std::string, NetError> read_line(std::size_t max_bytes = 256u << 20);
  void close();

 private:
  int fd_ = -1;
  std::chrono::milliseconds read_timeout_{0};
  std::string buffer_;
};

}  // namespace halvorin::platform
