// A recording HTTP/1.1 server on 127.0.0.1 for tests: keeps every request
// (method, target, headers, body, arrival time) and answers as the test's
// script says (status, body, headers, delay, hang, reset).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yorv::e2e {

struct HttpExchange {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  int connection = 0;  // which connection carried it (keep-alive shows as reuse)
};

struct HttpReply {
  int status = 200;
  std::string body = "ok";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool hang = false;   // never answer (until the server stops)
  bool reset = false;  // drop the connection without an answer
  bool close = false;  // answer, then close the connection
  // Answer, then close the connection without saying so (as an idle
  // time-out does): the client finds out only when it uses it again.
  bool close_quietly = false;
  // Write the answer a byte at a time, this far apart.
  std::chrono::milliseconds trickle{0};
  // After `body`, this many more bytes ('.'), counted in Content-Length and
  // written in blocks, never held whole.
  uint64_t pad = 0;
  // Announce the whole length but send only the head and `body`, then
  // nothing more until the server stops.
  bool stall = false;
};

class TestHttpServer {
 public:
  using Script = std::function<HttpReply(const HttpExchange&, size_t index)>;
  // `port` 0 picks a free one; a given port lets a test bring a stopped
  // server back on the same address.
  explicit TestHttpServer(Script script = {}, int port = 0);
  ~TestHttpServer();

  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetScript(Script script);

  std::vector<HttpExchange> Requests() const;
  size_t Count() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  int Connections() const;
  // Waits until every connection has ended, so that all the client sent
  // before it went away has been read and recorded.
  bool WaitForNoConnections(std::chrono::milliseconds timeout) const;

  // The next `times` requests whose body is longer than `after` bytes are
  // reset once `after` bytes of it have arrived, before the script sees
  // them; they are not recorded, only counted by BodiesCut().
  void CutBodies(size_t after, int times);
  int BodiesCut() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int id);
  bool Sleep(std::chrono::milliseconds d);  // false when stopping

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<HttpExchange> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  int next_conn_ = 0;
  size_t cut_after_ = 0;
  int cut_times_ = 0;
  int cut_ = 0;
};

}  // namespace yorv::e2e
