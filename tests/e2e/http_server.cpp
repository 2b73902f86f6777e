/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads requests
 * off the socket, records them and writes the answer the script returns. The recorded requests,
 * the script, the open sockets and the stop flag are shared under mu_; cv_ wakes waiters when a
 * request is recorded, a connection ends or the server stops. Long waits go through Sleep, so the
 * destructor can end them: it wakes the blocked threads first and joins them after.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace yorv::e2e {

TestHttpServer::TestHttpServer(Script script, int port) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 1024) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // With port 0 the kernel chooses at bind, so the number has to be read back before Port() or
  // Base() can name it.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // A handler blocked in recv or send returns at once; one waiting in Sleep is woken by the flag
    // and the notify below.
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The acceptor has been joined, so no thread can be added any more. They are joined without
    // mu_, as each handler takes it once more to remove its socket.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TestHttpServer::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

std::vector<HttpExchange> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t TestHttpServer::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

int TestHttpServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_conn_;
}

void TestHttpServer::CutBodies(size_t after, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_after_ = after;
  cut_times_ = times;
}

int TestHttpServer::BodiesCut() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cut_;
}

bool TestHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TestHttpServer::WaitForNoConnections(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conn_fds_.empty(); });
}

bool TestHttpServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that gave up before it was accepted, does not end the
      // loop; the destructor's shutdown of the listening socket does.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A connection accepted after the destructor went through conn_fds_ would never be shut down,
    // so its handler must not start.
    if (stopping_) {
      close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    int id = ++next_conn_;
    threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a client that left into an error; otherwise SIGPIPE could end
    // the test process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Reset(int fd) {
  // Linger on with zero seconds makes the later close send a reset and drop unsent data, instead
  // of the ordinary end of stream.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

void TestHttpServer::Serve(int fd, int id) {
  // Bytes read past the end of one request stay here for the next one on the same connection.
  std::string buf;
  char chunk[65536];
  auto read_more = [&]() {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  bool open = true;
  while (open) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    HttpExchange ex;
    ex.arrived = std::chrono::steady_clock::now();
    ex.connection = id;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4
    // on.
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    ex.method = request_line.substr(0, sp1);
    ex.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        ex.headers[Lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    size_t length = ex.headers.count("content-length") ? std::stoul(ex.headers["content-length"]) : 0;
    size_t cut_at = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cut_times_ > 0 && length > cut_after_) {
        --cut_times_;
        ++cut_;
        // Zero stands for no cut, so with cut_after_ 0 the reset waits for 1 byte of body.
        cut_at = std::max<size_t>(cut_after_, 1);
      }
    }
    if (cut_at > 0) {
      while (buf.size() < cut_at && read_more()) {
      }
      Reset(fd);
      break;
    }
    while (buf.size() < length) {
      if (!read_more()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    ex.body = buf.substr(0, length);
    buf.erase(0, length);

    Script script;
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = requests_.size();
      requests_.push_back(ex);
      // The copy is called after the lock is released, so a script may call Count() or SetScript()
      // without deadlock, and a slow one does not hold up other connections.
      script = script_;
    }
    cv_.notify_all();
    HttpReply reply = script ? script(ex, index) : HttpReply{};
    if (reply.hang) {
      Sleep(std::chrono::hours(1));
      break;
    }
    if (reply.reset) {
      Reset(fd);
      break;
    }
    if (reply.delay.count() > 0 && !Sleep(reply.delay)) break;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " Status\r\nContent-Length: " + std::to_string(reply.body.size() + reply.pad) + "\r\n";
    for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.close) out += "Connection: close\r\n";
    out += "\r\n" + reply.body;
    if (reply.trickle.count() > 0) {
      bool sent = true;
      for (size_t i = 0; sent && i < out.size(); ++i) {
        sent = WriteAll(fd, out.substr(i, 1)) && (i + 1 == out.size() || Sleep(reply.trickle));
      }
      if (!sent) break;
    } else if (!WriteAll(fd, out)) {
      break;
    }
    // With body "ok" and pad 10 the head announced 12 bytes and 2 have gone out, so the client
    // waits for the rest.
    if (reply.stall) {
      Sleep(std::chrono::hours(1));
      break;
    }
    if (reply.pad > 0) {
      const std::string block(std::min<uint64_t>(reply.pad, 1 << 16), '.');
      for (uint64_t left = reply.pad; open && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        open = WriteAll(fd, n == block.size() ? block : block.substr(0, n));
        left -= n;
      }
      if (!open) break;
    }
    if (reply.close || reply.close_quietly) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(conn_fds_, fd);
    // Closed under the same lock that removes it: the kernel may reuse the number at once, and the
    // destructor must not shut down an unrelated descriptor.
    close(fd);
  }
  cv_.notify_all();
}

}  // namespace yorv::e2e
