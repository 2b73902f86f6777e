// A long steady stream of files into the real daemon (in a private mount
// namespace, so it needs root) against a server that fails one request in
// ten. Every 10 s it prints the daemon's RSS, open descriptors and threads,
// which must stay flat; at the end files written against files delivered
// (each counted once) and the CPU seconds the daemon spent.
//
//   soak [seconds=600] [files per second=20]
//   YORV_BENCH_BINARY=/path/to/yorv-connect soak ...   (another build)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "http_server.h"
#include "proc_stats.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using yorv::e2e::HttpExchange;
using yorv::e2e::HttpReply;
using yorv::e2e::Sandbox;
using yorv::e2e::TestHttpServer;

namespace {

using bench::ProcStat;
using bench::Sample;

// The identity of an upload: the JSON incident's number or the PDF's name.
std::string Key(const HttpExchange& ex) {
  const bool pdf = ex.target.find("pdf") != std::string::npos;
  // A PDF's name runs to the closing quote, a JSON number to the comma or brace after it, so
  // "incidentId":42, gives json:42. The prefix keeps the two kinds apart in one set.
  const std::string_view marker = pdf ? "filename=\"" : "\"incidentId\":";
  size_t at = ex.body.find(marker);
  // Bodies without the marker all share this one key, so however many there are, they add a single
  // entry to the delivered set.
  if (at == std::string::npos) return "?";
  at += marker.size();
  return (pdf ? "pdf:" : "json:") + ex.body.substr(at, ex.body.find_first_of(pdf ? "\"" : ",}", at) - at);
}

// Indexes count from 0, so the 8th, 18th and 28th requests fail. The server's handler, the final
// tally and the (requests + 2) / 10 in the table rows all depend on this rule and must change
// together.
bool Failed(size_t index) { return index % 10 == 7; }

void WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // An error is only printed: the caller still counts the file as written, so a failed write can
  // later show up as a missing delivery.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

std::string Incident(int i) {
  return "{\"casenumber\":" + std::to_string(i) +
         ",\"caseheadword\":\"Building fire, 2nd alarm\",\"casetime\":\"2025-03-05T14:07:31+01:00\","
         "\"caselocation\":\"Hauptstrasse 12\",\"caseinfo\":\"Smoke from the third floor.\","
         "\"caseDepartments\":[{\"viewName\":\"Station 1\",\"caseVehicles\":[{\"viewName\":\"Engine 1\"},"
         "{\"viewName\":\"Ladder 1\"}]}]}";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 20;
  if (std::string why = yorv::e2e::SandboxUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
  }
  // A retry arrives as a new request with its own index, so it is refused again only if that index
  // also ends in 7. The server is declared before the sandbox and the daemon, so it is destroyed
  // after them.
  TestHttpServer server([](const HttpExchange&, size_t index) {
    HttpReply r;
    if (Failed(index)) {
      r.status = 503;
      r.body = "Service Unavailable";
    }
    return r;
  });
  Sandbox sb;
  const std::string json = sb.DataDir() + "/json", pdf = sb.DataDir() + "/pdf";
  fs::create_directories(json);
  fs::create_directories(pdf);
  sb.WriteConfig("{\"api_key\":\"soak\",\"api_url\":\"" + server.Base() + "\",\"json_dir\":\"" + json +
                 "\",\"pdf_dir\":\"" + pdf + "\",\"quarantine_dir\":\"" + sb.DataDir() + "/quarantine\"}");
  yorv::e2e::RunOptions opts;
  // Another build of the daemon, to compare two.
  if (const char* bin = std::getenv("YORV_BENCH_BINARY")) opts.binary = bin;
  auto d = sb.Start({"daemon"}, opts);
  if (!d->WaitForLine("File watcher started", 10s)) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d->Output().c_str());
    return 1;
  }
  const pid_t pid = d->Pid();
  const std::string pdf_content = "%PDF-1.4\n" + std::string(8 * 1024, 'p') + "\n%%EOF\n";

  // Taken once the watcher is up, so the CPU figures, which are differences from this sample,
  // leave out the daemon's start-up.
  const ProcStat first = Sample(pid);
  std::printf("soak: %d s at %d files/s, JSON and PDF alternating, 1 request in 10 answered 503\n", seconds, rate);
  std::printf("%6s %8s %9s %9s %8s %5s %7s %7s\n", "t[s]", "written", "requests", "delivered", "RSS[KB]", "fds",
              "threads", "CPU[s]");
  // Delivered follows from the request count alone: of 17 requests only index 7 failed, (17 + 2) /
  // 10 = 1, leaving 16; an 18th has index 17 and fails too, so it stays at 16. A file accepted
  // twice counts twice here.
  auto row = [&](double t, int written) {
    ProcStat s = Sample(pid);
    size_t requests = server.Count();
    std::printf("%6.0f %8d %9zu %9zu %8ld %5ld %7ld %7.2f\n", t, written, requests, requests - (requests + 2) / 10,
                s.rss_kb, s.fds, s.threads, s.cpu_s - first.cpu_s);
    std::fflush(stdout);
    return s;
  };
  row(0, 0);

  const auto start = Clock::now();
  const auto period = std::chrono::nanoseconds(1000000000LL / rate);
  int written = 0;
  auto next_row = start + 10s;
  // Each due time is start plus a whole number of periods (50 ms at 20 files/s), so a slow write
  // does not shift the later ones: sleep_until returns at once for a time already past.
  for (auto at = start; at < start + std::chrono::seconds(seconds); at += period) {
    std::this_thread::sleep_until(at);
    if (written % 2 == 0) {
      WriteFile(json + "/" + std::to_string(written) + ".json", Incident(written));
    } else {
      WriteFile(pdf + "/" + std::to_string(written) + "_soak.pdf", pdf_content);
    }
    ++written;
    if (Clock::now() >= next_row) {
      row(std::chrono::duration<double>(Clock::now() - start).count(), written);
      next_row += 10s;
    }
  }

  // Drain: the last files settle (2 s) and retries run out (31 s at most).
  const auto stopped = Clock::now();
  // Ends early once finished and failed uploads together reach the number of files written;
  // otherwise the 60 s limit stops the wait, and what is still undelivered counts as missing.
  while (Clock::now() < stopped + 60s) {
    std::this_thread::sleep_for(1s);
    if (d->LinesWith("msg=\"Upload finished\"").size() + d->LinesWith("msg=\"Failed to upload").size() >=
        static_cast<size_t>(written)) {
      break;
    }
  }
  std::this_thread::sleep_for(2s);
  const ProcStat last = row(std::chrono::duration<double>(Clock::now() - start).count(), written);

  std::set<std::string> delivered;
  size_t failed = 0, ok = 0;
  // Failed(i) is applied again below to tell which requests were refused, which relies on this
  // list being in the order of the indexes the handler was given.
  const auto requests = server.Requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (Failed(i)) {
      ++failed;
      continue;
    }
    ++ok;
    delivered.insert(Key(requests[i]));
  }
  std::printf("files written %d, delivered %zu (unique), missing %lld, 2xx answers %zu, 503 answers %zu\n", written,
              delivered.size(), static_cast<long long>(written) - static_cast<long long>(delivered.size()), ok, failed);
  std::printf("records: %zu WARN, %zu ERROR (%zu quarantined), %zu watcher errors\n", d->LinesWith("level=WARN").size(),
              d->LinesWith("level=ERROR").size(), d->LinesWith("Copied failed file to quarantine").size(),
              d->LinesWith("Watcher error").size());
  std::printf("start: RSS %ld KB, %ld fds, %ld threads; end: RSS %ld KB, %ld fds, %ld threads\n", first.rss_kb,
              first.fds, first.threads, last.rss_kb, last.fds, last.threads);
  std::printf("CPU %.2f s over %.0f s (%.2f%% of one core)\n", last.cpu_s - first.cpu_s,
              std::chrono::duration<double>(Clock::now() - start).count(),
              100.0 * (last.cpu_s - first.cpu_s) / std::chrono::duration<double>(Clock::now() - start).count());
  // Only the delivery count decides the exit status; memory, descriptors and threads are printed
  // for the reader to judge.
  return delivered.size() == static_cast<size_t>(written) ? 0 : 1;
}
