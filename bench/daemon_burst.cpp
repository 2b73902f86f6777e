// Drops a burst of incident files into the watched directory of the real
// daemon (in a private mount namespace) and prints what it took: files
// delivered, time from the last write to the last request minus the 2 s
// quiet period, peak threads and RSS, CPU seconds; then how many requests
// are in flight one second after 1,000 files settle against a server that
// never answers; then idle figures.
//
//   daemon_burst [files=10000] [hang_files=1000]
//   YORV_BENCH_BINARY=/path/to/yorv-connect daemon_burst   (another build)
//   YORV_BENCH_CATCH_UP=1 YORV_BENCH_ROUNDS=6 daemon_burst 5000 0
//     (the same files written again after each round is delivered; the
//     journal's size and lines at the end)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "proc_stats.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::CpuByThreadName;
using bench::Incident;
using bench::ProcStat;
using bench::Sample;
using bench::ThreadCpus;
using bench::VoluntarySwitches;
using yorv::e2e::Sandbox;

namespace {

// A single-threaded epoll HTTP/1.1 receiver: answers 200 at once (or never),
// counts requests and remembers their incident ids.
class Receiver {
 public:
  // The port in the address stays 0, so the kernel picks a free one and getsockname reads it back
  // for Port(). The thread starts last because Loop uses the listening socket and the epoll
  // descriptor from its first pass.
  explicit Receiver(bool answer) : answer_(answer) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
    listen(lfd_, 4096);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    Add(lfd_);
    thread_ = std::thread([this] { Loop(); });
  }
  // Joins before closing anything: until the thread has ended, Loop may still use the descriptors
  // and the connection map. The join can take about 100 ms, the longest an idle epoll_wait sleeps.
  ~Receiver() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : conns_) close(fd);
    close(lfd_);
    close(ep_);
  }
  int Port() const { return port_; }
  size_t Requests() const { return requests_.load(); }
  size_t Connections() const { return accepted_.load(); }
  // When the latest whole request had arrived. Before the first one it is a default time point, so
  // it means something only once Requests() is above 0.
  Clock::time_point Last() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }
  size_t UniqueIds() const {
    std::lock_guard<std::mutex> l(mu_);
    return ids_.size();
  }

 private:
  struct Conn {
    std::string buf;
  };
  void Add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  // Runs on the receiver's own thread and is the only user of the connection map while it runs, so
  // the map needs no lock. What other threads read goes through atomics or the mutex.
  void Loop() {
    epoll_event evs[256];
    char chunk[65536];
    while (!stop_) {
      // The timeout lets the loop notice stop_ when no traffic comes. A failed wait returns -1,
      // which skips the event loop below.
      int n = epoll_wait(ep_, evs, 256, 100);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == lfd_) {
          int c;
          // One event can stand for many waiting connections; the listening socket is
          // non-blocking, so this accepts until none is left.
          while ((c = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            conns_[c];
            accepted_++;
            Add(c);
          }
          continue;
        }
        Conn& c = conns_[fd];
        ssize_t r;
        bool closed = false;
        while ((r = read(fd, chunk, sizeof chunk)) > 0) c.buf.append(chunk, static_cast<size_t>(r));
        if (r == 0) closed = true;
        // The buffer can hold part of a request or several at once. Each pass takes one whole
        // request and the loop ends at the first incomplete one, whose bytes wait for the next
        // read.
        for (;;) {
          size_t he = c.buf.find("\r\n\r\n");
          if (he == std::string::npos) break;
          size_t cl = c.buf.find("Content-Length: ");
          // The header counts only if it lies before the blank line, so the same words in a body
          // are ignored; without it the length is 0. The 16 skips "Content-Length: ", and stoul
          // stops at the carriage return.
          size_t len = cl < he ? std::stoul(c.buf.substr(cl + 16)) : 0;
          // Head, four bytes of blank line and body must all be there: with the head ending at 150
          // and a length of 300, nothing is taken below 454 bytes.
          if (c.buf.size() < he + 4 + len) break;
          std::string body = c.buf.substr(he + 4, len);
          c.buf.erase(0, he + 4 + len);
          {
            std::lock_guard<std::mutex> l(mu_);
            last_ = Clock::now();
            size_t id = body.find("\"incidentId\":");
            // Keeps the text from the key up to the next comma, such as "incidentId":17, as the
            // id. That is enough to tell incidents apart without parsing JSON, and the set drops
            // repeats.
            if (id != std::string::npos) ids_.insert(body.substr(id, body.find(',', id) - id));
          }
          // Counted after the id is stored, so a thread that sees the new count also finds the id
          // in UniqueIds().
          requests_++;
          // Without an answer the request still counts and its connection stays open, which keeps
          // it in flight on the client's side.
          if (answer_) {
            static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            if (write(fd, kOk, sizeof kOk - 1) < 0) closed = true;
          }
        }
        // Handled after the parsing, so requests that arrived together with the end of the stream
        // are still counted. The reference c is dead after the erase.
        if (closed) {
          epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          conns_.erase(fd);
        }
      }
    }
  }
  bool answer_;
  int lfd_, ep_, port_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> requests_{0}, accepted_{0};
  mutable std::mutex mu_;
  Clock::time_point last_;
  std::set<std::string> ids_;
  std::unordered_map<int, Conn> conns_;
  std::thread thread_;
};

struct Run {
  // Declared before the daemon handle and so destroyed after it: the daemon goes first, then the
  // sandbox it was started in.
  Sandbox sb;
  std::unique_ptr<yorv::e2e::Daemon> d;
  std::string dir;
  // Returns only once the daemon reports its watcher as started, so files written afterwards
  // belong to the measured burst. The directory is created first because the configuration names
  // it.
  explicit Run(int port) {
    dir = sb.DataDir() + "/json";
    fs::create_directories(dir);
    // YORV_BENCH_CATCH_UP=1: the same burst with the journal of finished files.
    const char* catch_up = std::getenv("YORV_BENCH_CATCH_UP");
    sb.WriteConfig("{\"api_key\":\"bench\",\"api_url\":\"http://127.0.0.1:" + std::to_string(port) +
                   "\",\"json_dir\":\"" + dir + "\"" +
                   (catch_up && std::string(catch_up) == "1" ? ",\"catch_up\":true" : "") + "}");
    yorv::e2e::RunOptions opts;
    // Another build of the daemon, to compare two side by side.
    if (const char* bin = std::getenv("YORV_BENCH_BINARY")) opts.binary = bin;
    d = sb.Start({"daemon"}, opts);
    if (!d->WaitForLine("File watcher started", 10s)) {
      std::fprintf(stderr, "daemon did not start:\n%s\n", d->Output().c_str());
      // NOLINTNEXTLINE(concurrency-mt-unsafe): a failed bench ends here
      std::exit(1);
    }
  }
  // File i is named after i and holds Incident(i), so a second call truncates and rewrites the
  // same files instead of adding new ones. Returns the time after the last close, or a default
  // time point when n is 0.
  Clock::time_point Write(int n) {
    Clock::time_point last;
    for (int i = 0; i < n; ++i) {
      std::string text = Incident(i);
      int fd = open((dir + "/" + std::to_string(i) + ".json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (write(fd, text.data(), text.size()) < 0) std::perror("write");
      close(fd);
      last = Clock::now();
    }
    return last;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int hang_files = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string why = yorv::e2e::SandboxUnavailableReason();
  if (!why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
  }
  std::printf("incident file: %zu bytes\n", Incident(0).size());
  {
    // Must come before the Run, which needs its port; on leaving the block the daemon is then gone
    // before its receiver.
    Receiver rx(true);
    Run run(rx.Port());
    pid_t pid = run.d->Pid();
    ProcStat idle = Sample(pid);
    long ctx0 = VoluntarySwitches(pid);
    std::this_thread::sleep_for(5s);
    long idle_wakeups = VoluntarySwitches(pid) - ctx0;
    std::printf("start: RSS %ld KB, RssAnon %ld KB, threads %ld, voluntary switches over 5 idle s: %ld\n", idle.rss_kb,
                idle.anon_kb, idle.threads, idle_wakeups);

    double cpu0 = Sample(pid).cpu_s;
    const auto threads0 = ThreadCpus(pid);
    // A plain long is enough: the sampler alone touches it while running, and it is printed only
    // after the join. Peaks shorter than the 20 ms between samples can be missed.
    long peak_threads = 0;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peak_threads = std::max(peak_threads, Sample(pid).threads);
        std::this_thread::sleep_for(20ms);
      }
    });
    const Clock::time_point first_write = Clock::now();
    Clock::time_point last_write = run.Write(files);
    // The wait below counts requests, duplicates included, and gives up after 120 s, so a daemon
    // that loses files still gets its figures printed.
    auto deadline = Clock::now() + 120s;
    while (rx.Requests() < static_cast<size_t>(files) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);  // settle: catch late duplicates
    sampling = false;
    sampler.join();
    ProcStat after = Sample(pid);
    const auto threads1 = ThreadCpus(pid);
    // A last request 3.4 s after the last write gives 1.4 s: the quiet period is waiting by design
    // and is not charged to the daemon.
    double span = std::chrono::duration<double>(rx.Last() - last_write).count() - 2.0;
    bool overflow = !run.d->LinesWith("Watcher error").empty();
    std::printf("burst: %d files written, %zu requests, %zu unique, %zu duplicates, %zu connections, overflow %s\n",
                files, rx.Requests(), rx.UniqueIds(), rx.Requests() - rx.UniqueIds(), rx.Connections(),
                overflow ? "yes" : "no");
    std::printf("burst: last write -> last request minus 2 s: %.3f s; CPU %.2f s; peak threads %ld; peak RSS %ld KB\n",
                span, after.cpu_s - cpu0, peak_threads, after.hwm_kb);
    std::printf("burst: first write -> last write: %.3f s\n",
                std::chrono::duration<double>(last_write - first_write).count());
    std::printf("burst: CPU by thread: %s\n", CpuByThreadName(threads0, threads1).c_str());
    std::printf("burst: switches by thread: %s\n", SwitchesByThreadName(threads0, threads1).c_str());
    const char* rounds_env = std::getenv("YORV_BENCH_ROUNDS");
    // Unset, zero, negative or non-numeric values all come out as one round, which is the burst
    // already done above.
    const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 1;
    if (rounds > 1) {
      Clock::time_point start = Clock::now();
      for (int round = 2; round <= rounds; ++round) {
        run.Write(files);
        // The receiver's count is never reset, so the target is cumulative: with 5,000 files,
        // round 3 waits for 15,000 requests.
        const size_t want = static_cast<size_t>(files) * static_cast<size_t>(round);
        deadline = Clock::now() + 120s;
        while (rx.Requests() < want && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(500ms);
      ProcStat end = Sample(pid);
      std::printf("%d rounds of %d files: %zu requests in %.1f s; peak RSS %ld KB, RssAnon %ld KB\n", rounds, files,
                  rx.Requests(), std::chrono::duration<double>(Clock::now() - start).count(), end.hwm_kb, end.anon_kb);
    }
    const std::string journal = run.sb.VarLibDir() + "/yorv-connect/finished";
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so a run
    // without a journal just skips these figures.
    if (fs::exists(journal, ec)) {
      std::ifstream in(journal);
      long lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
      std::printf("journal: %ju bytes, %ld lines\n", static_cast<uintmax_t>(fs::file_size(journal, ec)), lines);
    }
    std::this_thread::sleep_for(10s);
    ProcStat later = Sample(pid);
    std::printf("10 s after: RSS %ld KB, RssAnon %ld KB, threads %ld\n", later.rss_kb, later.anon_kb, later.threads);
  }
  {
    Receiver rx(false);
    Run run(rx.Port());
    Clock::time_point last_write = run.Write(hang_files);
    // Counts from the last write, not from the return of Write's caller, so the three seconds hold
    // for the file that settles last.
    std::this_thread::sleep_until(last_write + 3s);  // settled (2 s) + 1 s
    // Since nothing was answered, each whole request received so far is still open, and the
    // receiver's count serves as the number in flight.
    std::printf("never-answering server: %zu of %d requests in flight 1 s after the files settled; threads %ld\n",
                rx.Requests(), hang_files, Sample(run.d->Pid()).threads);
  }
  return 0;
}
