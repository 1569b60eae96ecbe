/*
 * Blocking TCP client on POSIX sockets, with waits bounded by poll. A stream starts in connect,
 * which tries the resolved addresses in turn; write_all then sends whole messages and read_line
 * hands out one line at a time. Bytes received beyond a line wait in buffer_ for the next call, so
 * a move carries them along with the descriptor. An fd_ of -1 means there is no socket to close.
 * Failures come back as NetError, whose first field tells a timeout from the rest.
 */
#include <halvorin/platform/tcp.hpp>

#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvorin::platform {
namespace {

NetError net_error(int code) {
  const bool timed_out = code == ETIMEDOUT || code == EAGAIN || code == EWOULDBLOCK;
  return NetError{timed_out, os_error(code).message};
}

NetError timeout_error() { return NetError{true, os_error(ETIMEDOUT).message}; }

// Waits for `events` on fd; 0 ms means wait forever. Returns 0, or an errno.
int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  // poll returns at once on 0 and waits without end on a negative value, so 0 ms has to become -1.
  const int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
  while (true) {
    const int n = ::poll(&p, 1, ms);
    // Errors and hang-ups count as ready too; the caller's next socket call then tells what
    // happened.
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

TcpStream::TcpStream(TcpStream&& o) noexcept
    : fd_(o.fd_), read_timeout_(o.read_timeout_), buffer_(std::move(o.buffer_)) {
  // The source must give up the descriptor, or its destructor would close the socket this stream
  // now uses.
  o.fd_ = -1;
  o.buffer_.clear();
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    // The old socket would leak if not closed before fd_ is overwritten; the self-check above
    // keeps a stream from closing its own.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    read_timeout_ = o.read_timeout_;
    buffer_ = std::move(o.buffer_);
    o.buffer_.clear();
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<TcpStream, NetError> TcpStream::connect(std::string_view host, std::uint16_t port,
                                                      std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const std::string p = std::to_string(port);
  // getaddrinfo returns codes of its own rather than errno values, hence gai_strerror instead of
  // net_error.
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0)
    return std::unexpected(NetError{false, ::gai_strerror(rc)});
  NetError last{false, "no address"};
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns EINPROGRESS and poll can apply the timeout.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = net_error(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      err = wait_for(fd, POLLOUT, timeout);
      if (err == 0) {
        // Writable only means the attempt has ended. SO_ERROR overwrites err with its outcome: 0
        // when connected, or for example ECONNREFUSED, which moves the loop to the next address.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    // Blocking mode is restored because write_all relies on send waiting for room.
    if (err == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(res);
      TcpStream s;
      s.fd_ = fd;
      return s;
    }
    ::close(fd);
    last = err == ETIMEDOUT ? timeout_error() : net_error(err);
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

void TcpStream::set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }

std::expected<void, NetError> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process. send may take fewer bytes than offered, so the loop goes on with the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(net_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, NetError> TcpStream::read_line(std::size_t max_bytes) {
  while (true) {
    // Buffered lines go out before the socket is touched: with "a\nb\nc" held, two calls return
    // "a" and "b", and the third waits for more after "c". A '\r' before the newline stays in the
    // line.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (buffer_.size() > max_bytes) return std::unexpected(NetError{false, "reply line too long"});
    if (int err = wait_for(fd_, POLLIN, read_timeout_)) {
      return std::unexpected(err == ETIMEDOUT ? timeout_error() : net_error(err));
    }
    char buf[1 << 16];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(net_error(errno));
    }
    // At the end of the stream an unterminated rest counts as a last line; the call after it
    // reports the closed connection.
    if (n == 0) {
      if (buffer_.empty()) return std::unexpected(NetError{false, "connection closed"});
      std::string line = std::move(buffer_);
      buffer_.clear();
      return line;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace halvorin::platform
