// The daemon's burst against a real receiver (nginx on 127.0.0.1, see
// bench/run.sh): each run starts a fresh daemon from the given binary in a
// private mount namespace, writes a burst of incident files at once, samples
// /proc and reads what arrived from the receiver's access log (one line per
// request: end time, status, lengths, connection, the incident id parsed
// from the body). Prints one row per run and the medians; then one burst of
// PDFs (counted, not identified: the receiver logs no id for them). Figures
// only, nothing asserted.
//
//   burst_nginx BINARY BASE_URL ACCESS_LOG [files=10000] [runs=3] [pdf_files=200] [pdf_kb=200]
//
// Log line: "$msec $status $request_length $content_length $request_time
// $connection $connection_requests $request_uri "$incident"".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::Incident;
using bench::ProcStat;
using bench::Sample;
using bench::VoluntarySwitches;
using yorv::e2e::Sandbox;

namespace {

constexpr char kJsonPath[] = "/api/incident/generic";
constexpr char kPdfPath[] = "/api/inicdent/pdf";

// A counter from /proc/net/netstat or /proc/net/snmp ("TcpExt", "ListenOverflows"):
// a header line of names, then a line of values.
long NetCounter(const char* file, const std::string& group, const std::string& name) {
  std::ifstream in(file);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(group + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, val;
    while (n >> key && v >> val) {
      if (key == name) return std::stol(val);
    }
  }
  return 0;
}

// Loopback trouble that costs whole seconds: accept queue overflows and TCP
// retransmits (a lost SYN is resent after 1 s).
struct NetStat {
  long overflows = 0, retrans = 0;
};
NetStat Net() {
  return {NetCounter("/proc/net/netstat", "TcpExt", "ListenOverflows"),
          NetCounter("/proc/net/snmp", "Tcp", "RetransSegs")};
}

double WallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

void WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

// What the receiver logged for one endpoint since a given log offset.
struct Arrivals {
  size_t lines = 0, ok = 0, unique = 0, connections = 0;
  double first_start = 0, last_end = 0;  // epoch seconds
  double bytes = 0;                      // request lengths, headers included
};

Arrivals ReadLog(const std::string& log, std::streamoff from, const std::string& uri) {
  Arrivals a;
  std::ifstream in(log);
  in.seekg(from);
  std::set<std::string> ids, conns;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    double msec = 0, req_time = 0;
    int status = 0;
    long req_len = 0;
    std::string clen, conn, conn_reqs, target, id;
    if (!(ls >> msec >> status >> req_len >> clen >> req_time >> conn >> conn_reqs >> target >> id)) continue;
    if (target != uri) continue;
    ++a.lines;
    if (status != 200) continue;
    ++a.ok;
    ids.insert(id);
    conns.insert(conn);
    a.bytes += double(req_len);
    if (a.first_start == 0 || msec - req_time < a.first_start) a.first_start = msec - req_time;
    a.last_end = std::max(a.last_end, msec);
  }
  a.unique = ids.size();
  a.connections = conns.size();
  return a;
}

std::streamoff LogSize(const std::string& log) {
  std::error_code ec;
  auto n = fs::file_size(log, ec);
  return ec ? 0 : static_cast<std::streamoff>(n);
}

// A daemon in a fresh sandbox watching a JSON and a PDF directory.
struct Daemon {
  Sandbox sb;
  std::unique_ptr<yorv::e2e::Daemon> d;
  std::string json, pdf;
  Daemon(const std::string& binary, const std::string& url) {
    json = sb.DataDir() + "/json";
    pdf = sb.DataDir() + "/pdf";
    fs::create_directories(json);
    fs::create_directories(pdf);
    sb.WriteConfig("{\"api_key\":\"bench\",\"api_url\":\"" + url + "\",\"json_dir\":\"" + json + "\",\"pdf_dir\":\"" +
                   pdf + "\"}");
    yorv::e2e::RunOptions opts;
    opts.binary = binary;
    opts.timeout = 600s;
    d = sb.Start({"daemon"}, opts);
    if (!d->WaitForLine("File watcher started", 10s)) {
      std::fprintf(stderr, "daemon did not start:\n%s\n", d->Output().c_str());
      // NOLINTNEXTLINE(concurrency-mt-unsafe): a failed bench ends here
      std::exit(1);
    }
  }
};

struct Row {
  double files = 0, delivered = 0, duplicates = 0, conns = 0, write = 0, span = 0, cpu = 0, threads = 0, hwm_mb = 0,
         anon_after_mb = 0, idle_rss_mb = 0, idle_anon_mb = 0, idle_wakeups = 0, overflows = 0, retrans = 0;
};

// Waits until `want` distinct ids (or, without ids, requests) for `uri` were
// answered 200 (or 120 s pass), then a little longer to catch late
// duplicates.
void WaitForLog(const std::string& log, std::streamoff from, const std::string& uri, size_t want, bool ids) {
  auto deadline = Clock::now() + 120s;
  for (;;) {
    Arrivals a = ReadLog(log, from, uri);
    if ((ids ? a.unique : a.ok) >= want || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(700ms);
}

Row JsonRun(const std::string& binary, const std::string& url, const std::string& log, int files, bool* overflow) {
  Row r;
  Daemon dm(binary, url);
  const pid_t pid = dm.d->Pid();
  std::this_thread::sleep_for(500ms);  // let start-up finish before the idle sample
  ProcStat idle = Sample(pid);
  long ctx0 = VoluntarySwitches(pid);
  std::this_thread::sleep_for(5s);
  r.idle_wakeups = double(VoluntarySwitches(pid) - ctx0);
  r.idle_rss_mb = idle.rss_kb / 1024.0;
  r.idle_anon_mb = idle.anon_kb / 1024.0;

  const std::streamoff from = LogSize(log);
  const double cpu0 = Sample(pid).cpu_s;
  const NetStat net0 = Net();
  std::atomic<long> peak_threads{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), Sample(pid).threads);
      std::this_thread::sleep_for(20ms);
    }
  });
  const double first_write = WallNow();
  for (int i = 0; i < files; ++i) WriteFile(dm.json + "/" + std::to_string(i) + ".json", Incident(i));
  const double last_write = WallNow();
  r.write = last_write - first_write;
  WaitForLog(log, from, kJsonPath, static_cast<size_t>(files), true);
  sampling = false;
  sampler.join();
  ProcStat after = Sample(pid);
  const NetStat net1 = Net();
  r.overflows = double(net1.overflows - net0.overflows);
  r.retrans = double(net1.retrans - net0.retrans);
  Arrivals a = ReadLog(log, from, kJsonPath);
  *overflow = *overflow || !dm.d->LinesWith("Watcher error").empty();
  r.files = files;
  r.delivered = double(a.unique);
  r.duplicates = double(a.ok - a.unique);
  r.conns = double(a.connections);
  r.span = a.last_end - last_write - 2.0;
  r.cpu = after.cpu_s - cpu0;
  r.threads = double(peak_threads.load());
  r.hwm_mb = after.hwm_kb / 1024.0;
  if (a.lines != a.ok) std::printf("note: %zu requests answered other than 200 (retried)\n", a.lines - a.ok);
  std::this_thread::sleep_for(10s);
  r.anon_after_mb = Sample(pid).anon_kb / 1024.0;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void PrintRow(const char* label, const Row& r) {
  std::printf("%-7s %6.0f %9.0f %4.0f %6.0f %8.3f %8.3f %6.2f %7.0f %8.1f %8.1f %9.1f %9.1f %5.0f %5.0f %6.0f\n", label,
              r.files, r.delivered, r.duplicates, r.conns, r.write, r.span, r.cpu, r.threads, r.hwm_mb, r.anon_after_mb,
              r.idle_rss_mb, r.idle_anon_mb, r.idle_wakeups, r.overflows, r.retrans);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BINARY BASE_URL ACCESS_LOG [files=10000] [runs=3] [pdf_files=200] [pdf_kb=200]\n",
                 argv[0]);
    return 2;
  }
  const std::string binary = argv[1], url = argv[2], log = argv[3];
  const int files = argc > 4 ? std::atoi(argv[4]) : 10000;
  const int runs = argc > 5 ? std::atoi(argv[5]) : 3;
  const int pdf_files = argc > 6 ? std::atoi(argv[6]) : 200;
  const int pdf_kb = argc > 7 ? std::atoi(argv[7]) : 200;
  if (std::string why = yorv::e2e::SandboxUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
  }

  std::printf("JSON burst: %d incident files of %zu bytes written at once, %d runs\n", files, Incident(0).size(), runs);
  std::printf(
      "write: first write -> last write; span: last write -> last request logged, minus the 2 s quiet period;\n"
      "idle: before the burst, "
      "wake = voluntary switches in 5 s;\nlovf, retr: TCP listen overflows and retransmitted segments on the "
      "machine during the burst\n");
  std::printf("%-7s %6s %9s %4s %6s %8s %8s %6s %7s %8s %8s %9s %9s %5s %5s %6s\n", "run", "files", "delivered", "dup",
              "conns", "write[s]", "span[s]", "CPU[s]", "threads", "peakRSS", "anon+10s", "idleRSS", "idleAnon", "wake",
              "lovf", "retr");
  std::printf("%-7s %6s %9s %4s %6s %8s %8s %6s %7s %8s %8s %9s %9s %5s %5s %6s\n", "", "", "(unique)", "", "", "", "",
              "", "(peak)", "[MB]", "[MB]", "[MB]", "[MB]", "", "", "");
  std::vector<Row> rows;
  bool overflow = false;
  for (int i = 0; i < runs; ++i) {
    rows.push_back(JsonRun(binary, url, log, files, &overflow));
    std::string label = "#";
    label += std::to_string(i + 1);
    PrintRow(label.c_str(), rows.back());
  }
  auto med = [&](double Row::*f) {
    std::vector<double> v;
    for (auto& r : rows) v.push_back(r.*f);
    return Median(v);
  };
  Row m;
  for (double Row::*f : {&Row::files, &Row::delivered, &Row::duplicates, &Row::conns, &Row::write, &Row::span,
                         &Row::cpu, &Row::threads, &Row::hwm_mb, &Row::anon_after_mb, &Row::idle_rss_mb,
                         &Row::idle_anon_mb, &Row::idle_wakeups, &Row::overflows, &Row::retrans}) {
    m.*f = med(f);
  }
  PrintRow("median", m);
  std::printf("inotify overflow (\"Watcher error\" records): %s\n", overflow ? "yes" : "no");

  if (pdf_files > 0) {
    Daemon dm(binary, url);
    const pid_t pid = dm.d->Pid();
    std::string content = "%PDF-1.4\n";
    for (size_t i = 0; content.size() < size_t(pdf_kb) * 1024 - 7; ++i) content += char('a' + (i * 7919) % 26);
    content += "\n%%EOF\n";
    // Written beside the watched directory, then renamed into it: the files
    // appear at once, and the upload rate is the daemon's, not the writes'.
    const std::string staging = dm.sb.DataDir() + "/pdf-staging";
    fs::create_directories(staging);
    const double first_write = WallNow();
    for (int i = 0; i < pdf_files; ++i) WriteFile(staging + "/P" + std::to_string(i) + "_bench.pdf", content);
    const double written = WallNow();
    const std::streamoff from = LogSize(log);
    const double cpu0 = Sample(pid).cpu_s;
    for (int i = 0; i < pdf_files; ++i) {
      const std::string name = "/P" + std::to_string(i) + "_bench.pdf";
      fs::rename(staging + name, dm.pdf + name);
    }
    const double last_write = WallNow();
    WaitForLog(log, from, kPdfPath, static_cast<size_t>(pdf_files), false);
    ProcStat after = Sample(pid);
    Arrivals a = ReadLog(log, from, kPdfPath);
    const double upload_s = a.last_end - a.first_start;
    if (a.lines != a.ok) std::printf("note: %zu requests answered other than 200 (retried)\n", a.lines - a.ok);
    std::printf("\nPDF burst: %d files of %d KB (%.1f MB), written beside in %.2f s, renamed in in %.3f s\n", pdf_files,
                pdf_kb, pdf_files * content.size() / 1e6, written - first_write, last_write - written);
    // The receiver logs no id for PDFs: requests answered 200 beyond the
    // files written are duplicates; which file, it cannot tell.
    std::printf(
        "PDF burst: %zu answered 200 (no ids logged), %zu beyond the files written, %zu connections; "
        "last rename -> last request minus 2 s: %.3f s\n",
        a.ok, a.ok > size_t(pdf_files) ? a.ok - size_t(pdf_files) : 0, a.connections, a.last_end - last_write - 2.0);
    std::printf(
        "PDF burst: first request start -> last request end %.3f s, %.1f MB received, %.1f MB/s; CPU %.2f s, "
        "peak RSS %.1f MB\n",
        upload_s, a.bytes / 1e6, upload_s > 0 ? a.bytes / 1e6 / upload_s : 0.0, after.cpu_s - cpu0,
        after.hwm_kb / 1024.0);
  }
  return 0;
}
