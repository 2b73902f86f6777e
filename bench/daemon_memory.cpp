// The daemon's memory under two loads, through the real program in a private
// mount namespace, against an in-process receiver on 127.0.0.1 that reads
// and discards every body. Figures only, nothing asserted.
//
// Flood: one-byte writes alternating between two incident files for a few
// seconds (over a million inotify events): RSS before, peak, and 10 s after
// the two uploads that follow.
//
// PDFs in flight: large sparse PDFs written at once; the receiver accepts
// the connections but reads nothing for a few seconds, so every upload is
// in flight at the same time, then reads and discards all of them. Peak RSS
// of the daemon. A daemon that goes above a cap is killed and reported so.
//
//   daemon_memory [flood_seconds=6] [pdf_files=64] [pdf_mb=50]   (0 skips a part)
//   YORV_BENCH_BINARY=/path/to/yorv-connect daemon_memory        (another build)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "proc_stats.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::ProcStat;
using bench::Sample;
using yorv::e2e::Sandbox;

namespace {

constexpr long kRssCapKb = 2048L * 1024;  // beyond this the daemon is stopped

double Mb(long kb) { return double(kb) / 1024.0; }

// Single-threaded epoll HTTP/1.1 receiver: keeps request heads, discards
// bodies (Content-Length), answers 200 after each whole body. While held,
// it accepts connections but reads nothing from them.
class Receiver {
 public:
  explicit Receiver(bool held) : held_(held) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
    listen(lfd_, 1024);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    Watch(lfd_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : conns_) close(fd);
    close(lfd_);
    close(ep_);
  }
  int Port() const { return port_; }
  void Release() { held_ = false; }
  size_t Answered() const { return answered_; }
  size_t Connections() const { return accepted_; }
  double DiscardedMb() const { return double(discarded_) / 1e6; }

 private:
  struct Conn {
    std::string head;
    size_t body_left = 0;
    bool in_body = false;
  };
  void Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Loop() {
    epoll_event evs[64];
    static char chunk[1 << 20];
    bool reading = false;
    while (!stop_) {
      if (!reading && !held_) {
        reading = true;
        for (auto& [fd, c] : conns_) Watch(fd);
      }
      int n = epoll_wait(ep_, evs, 64, 20);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == lfd_) {
          int c;
          while ((c = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            conns_[c];
            ++accepted_;
            if (reading) Watch(c);
          }
          continue;
        }
        Conn& c = conns_[fd];
        bool closed = false;
        for (;;) {
          ssize_t r = read(fd, chunk, sizeof chunk);
          if (r <= 0) {
            closed = r == 0 || (errno != EAGAIN && errno != EINTR);
            break;
          }
          if (!Consume(fd, c, chunk, static_cast<size_t>(r))) closed = true;
        }
        if (closed) {
          epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          conns_.erase(fd);
        }
      }
    }
  }
  // False when the connection is to be closed.
  bool Consume(int fd, Conn& c, const char* p, size_t n) {
    while (n > 0) {
      if (c.in_body) {
        const size_t take = std::min(n, c.body_left);
        discarded_ += take;
        c.body_left -= take;
        p += take;
        n -= take;
        if (c.body_left > 0) return true;
        c.in_body = false;
        static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (write(fd, kOk, sizeof kOk - 1) < 0) return false;
        ++answered_;
        continue;
      }
      c.head.append(p, n);
      n = 0;
      const size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) return c.head.size() < 64 * 1024;
      size_t len = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        const size_t at = c.head.find(name);
        if (at != std::string::npos && at < end) len = std::strtoul(c.head.c_str() + at + 16, nullptr, 10);
      }
      std::string rest = c.head.substr(end + 4);
      c.head.clear();
      c.in_body = true;
      c.body_left = len;
      if (len == 0 && rest.empty()) {
        static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        c.in_body = false;
        if (write(fd, kOk, sizeof kOk - 1) < 0) return false;
        ++answered_;
        continue;
      }
      if (!rest.empty() && !Consume(fd, c, rest.data(), rest.size())) return false;
    }
    return true;
  }

  std::atomic<bool> held_;
  int lfd_, ep_, port_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0}, accepted_{0}, discarded_{0};
  std::unordered_map<int, Conn> conns_;
  std::thread thread_;
};

// Peak VmRSS from samples every 10 ms; stops the daemon above the cap.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid_(pid), thread_([this] { Loop(); }) {}
  ~RssWatch() { Stop(); }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  long PeakKb() const { return peak_; }
  bool Capped() const { return capped_; }

 private:
  void Loop() {
    while (running_) {
      const long rss = Sample(pid_).rss_kb;
      peak_ = std::max(peak_.load(), rss);
      if (rss > kRssCapKb && !capped_) {
        capped_ = true;
        kill(pid_, SIGKILL);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> running_{true}, capped_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

std::unique_ptr<yorv::e2e::Daemon> StartDaemon(Sandbox& sb, int port, const std::string& json, const std::string& pdf) {
  sb.WriteConfig("{\"api_key\":\"bench\",\"api_url\":\"http://127.0.0.1:" + std::to_string(port) +
                 "\",\"json_dir\":\"" + json + "\"" + (pdf.empty() ? "" : ",\"pdf_dir\":\"" + pdf + "\"") + "}");
  yorv::e2e::RunOptions opts;
  if (const char* bin = std::getenv("YORV_BENCH_BINARY")) opts.binary = bin;
  auto d = sb.Start({"daemon"}, opts);
  if (!d->WaitForLine("File watcher started", 10s)) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d->Output().c_str());
    // NOLINTNEXTLINE(concurrency-mt-unsafe): a failed bench ends here
    std::exit(1);
  }
  return d;
}

void Flood(int seconds) {
  Receiver rx(false);
  Sandbox sb;
  const std::string dir = sb.DataDir() + "/json";
  fs::create_directories(dir);
  // Written before the start: only the flood's events reach the daemon. A
  // one-byte write over the first byte keeps each a valid incident.
  int fds[2];
  for (int i = 0; i < 2; ++i) {
    const std::string text = "{\"casenumber\":" + std::to_string(i + 1) + "}";
    fds[i] = open((dir + "/flood" + std::to_string(i) + ".json").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fds[i] < 0 || write(fds[i], text.data(), text.size()) < 0) std::perror("flood file");
  }
  auto d = StartDaemon(sb, rx.Port(), dir, "");
  const pid_t pid = d->Pid();
  std::this_thread::sleep_for(1s);
  const ProcStat before = Sample(pid);
  RssWatch watch(pid);
  long writes = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    for (int k = 0; k < 1000; ++k, ++writes) {
      if (pwrite(fds[writes % 2], "{", 1, 0) != 1) std::perror("pwrite");
    }
  }
  for (int fd : fds) close(fd);
  const auto deadline = Clock::now() + 20s;
  while (rx.Answered() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  watch.Stop();
  const ProcStat after = Sample(pid);
  std::this_thread::sleep_for(10s);
  const ProcStat later = Sample(pid);
  std::printf(
      "flood: %d s of one-byte writes alternating between 2 files: %ld writes, %zu uploads after it, "
      "overflow %s\n",
      seconds, writes, rx.Answered(), d->LinesWith("Watcher error").empty() ? "no" : "yes");
  std::printf(
      "flood: RSS before %.1f MB, peak %.1f MB (VmHWM %.1f MB) [< 32]; 10 s after: RSS %.1f MB, "
      "RssAnon %.1f MB\n",
      Mb(before.rss_kb), Mb(watch.PeakKb()), Mb(after.hwm_kb), Mb(later.rss_kb), Mb(later.anon_kb));
}

void PdfsInFlight(int files, long mb) {
  Receiver rx(true);
  Sandbox sb;
  const std::string json = sb.DataDir() + "/json", pdf = sb.DataDir() + "/pdf";
  fs::create_directories(json);
  fs::create_directories(pdf);
  auto d = StartDaemon(sb, rx.Port(), json, pdf);
  const pid_t pid = d->Pid();
  const ProcStat before = Sample(pid);
  RssWatch watch(pid);
  const double cpu0 = before.cpu_s;
  // Sparse: a header, then a hole up to the size (no disk, reads as zeros).
  for (int i = 0; i < files; ++i) {
    int fd = open((pdf + "/doc" + std::to_string(i) + ".pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "%PDF-1.4\n", 9) != 9 || ftruncate(fd, mb << 20) != 0) std::perror("pdf");
    if (fd >= 0) close(fd);
  }
  // Quiet period, then every upload connects; held 3 s more in flight.
  auto deadline = Clock::now() + 10s;
  while (rx.Connections() < static_cast<size_t>(files) && Clock::now() < deadline && !watch.Capped()) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t connected = rx.Connections();
  if (!watch.Capped()) std::this_thread::sleep_for(3s);
  const long held_peak = watch.PeakKb();
  rx.Release();
  const auto start = Clock::now();
  deadline = start + 60s;
  while (rx.Answered() < static_cast<size_t>(files) && Clock::now() < deadline && !watch.Capped()) {
    std::this_thread::sleep_for(10ms);
  }
  const double drain_s = std::chrono::duration<double>(Clock::now() - start).count();
  watch.Stop();
  const ProcStat after = watch.Capped() ? ProcStat{} : Sample(pid);
  std::printf(
      "pdfs in flight: %d sparse PDFs of %ld MB; %zu connected while the receiver held them, then "
      "%zu answered 200 (%.0f MB read) in %.1f s\n",
      files, mb, connected, rx.Answered(), rx.DiscardedMb(), drain_s);
  if (watch.Capped()) {
    std::printf("pdfs in flight: RSS before %.1f MB, peak above %.0f MB: daemon stopped [<= 64]\n", Mb(before.rss_kb),
                Mb(kRssCapKb));
  } else {
    std::printf(
        "pdfs in flight: RSS before %.1f MB, peak %.1f MB while held, %.1f MB in all (VmHWM %.1f MB) "
        "[<= 64]; CPU %.2f s\n",
        Mb(before.rss_kb), Mb(held_peak), Mb(watch.PeakKb()), Mb(after.hwm_kb), after.cpu_s - cpu0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int flood_seconds = argc > 1 ? std::atoi(argv[1]) : 6;
  const int pdf_files = argc > 2 ? std::atoi(argv[2]) : 64;
  const long pdf_mb = argc > 3 ? std::atol(argv[3]) : 50;
  std::string why = yorv::e2e::SandboxUnavailableReason();
  if (!why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
  }
  if (flood_seconds > 0) Flood(flood_seconds);
  if (pdf_files > 0 && pdf_mb > 0) PdfsInFlight(pdf_files, pdf_mb);
  return 0;
}
