// What the benchmarks read about a running process from /proc, and the
// incident file they write.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace bench {

struct ProcStat {
  long threads = 0, hwm_kb = 0, rss_kb = 0, anon_kb = 0, fds = 0;
  double cpu_s = 0;  // user + system
};

// The name and the CPU seconds (utime + stime) in a process's or a
// thread's stat file.
struct StatLine {
  std::string name;
  double cpu_s = 0;
  bool ok = false;
};
inline StatLine ReadStat(const std::string& path) {
  std::ifstream stat(path);
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The name may hold spaces and parentheses: it ends at the last ')'.
  const size_t lp = all.find('('), rp = all.rfind(')');
  if (lp == std::string::npos || rp == std::string::npos || rp < lp) return {};
  std::istringstream rest(all.substr(rp + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return {all.substr(lp + 1, rp - lp - 1), double(ticks) / double(sysconf(_SC_CLK_TCK)), true};
}

inline ProcStat Sample(pid_t pid) {
  ProcStat s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream ls(line);
    std::string key;
    long v = 0;
    ls >> key >> v;
    if (key == "Threads:") s.threads = v;
    if (key == "VmHWM:") s.hwm_kb = v;
    if (key == "VmRSS:") s.rss_kb = v;
    if (key == "RssAnon:") s.anon_kb = v;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  s.cpu_s = ReadStat(proc + "/stat").cpu_s;
  return s;
}

// A status file's context switches: voluntary ones are wake-ups, the
// others preemptions.
struct Switches {
  long voluntary = 0, involuntary = 0;
};
inline Switches ReadSwitches(const std::filesystem::path& status_path) {
  std::ifstream st(status_path);
  std::string line;
  Switches s;
  while (std::getline(st, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = std::stol(line.substr(24));
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary = std::stol(line.substr(27));
  }
  return s;
}

// CPU seconds (user + system) of each thread by its tid, with its name,
// and how often it was switched out (each wake-up and each preemption).
struct ThreadCpu {
  std::string name;
  double cpu_s = 0;
  long switches = 0;
};
inline std::map<long, ThreadCpu> ThreadCpus(pid_t pid) {
  std::map<long, ThreadCpu> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    StatLine st = ReadStat(it->path() / "stat");
    if (st.ok) {
      const Switches sw = ReadSwitches(it->path() / "status");
      out[std::stol(it->path().filename().string())] = {std::move(st.name), st.cpu_s, sw.voluntary + sw.involuntary};
    }
  }
  return out;
}

// "name value, ...": one field's change between two readings, summed by
// thread name, each value as `format` writes it.
template <typename T>
std::string ByThreadName(const std::map<long, ThreadCpu>& before, const std::map<long, ThreadCpu>& after,
                         T ThreadCpu::*field, const char* format) {
  std::map<std::string, T> by_name;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    by_name[t.name] += t.*field - (it == before.end() ? T{} : it->second.*field);
  }
  std::string text;
  for (const auto& [name, value] : by_name) {
    char part[64];
    std::snprintf(part, sizeof part, format, value);
    text += (text.empty() ? "" : ", ") + name + " " + part;
  }
  return text;
}

// "name s, name s, ...": CPU between two readings.
inline std::string CpuByThreadName(const std::map<long, ThreadCpu>& before, const std::map<long, ThreadCpu>& after) {
  return ByThreadName(before, after, &ThreadCpu::cpu_s, "%.2f s");
}

// "name n, name n, ...": context switches between two readings; on a small
// device each costs about as much as the work it hands over.
inline std::string SwitchesByThreadName(const std::map<long, ThreadCpu>& before,
                                        const std::map<long, ThreadCpu>& after) {
  return ByThreadName(before, after, &ThreadCpu::switches, "%ld");
}

// Voluntary context switches summed over all threads: wake-ups when idle.
inline long VoluntarySwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    total += ReadSwitches(it->path() / "status").voluntary;
  }
  return total;
}

// A typical incident file of about 1.4 KB with three departments; `i`
// makes its incident number unique.
inline std::string Incident(int i) {
  std::string s = "{\"casenumber\":" + std::to_string(100000 + i) +
                  ",\"caseheadword\":\"Building fire, 2nd alarm\",\"casetime\":\"2025-03-05T14:07:31+01:00\","
                  "\"casecategory\":\"B3\",\"caselocation\":\"Hauptstrasse 12, 12345 Musterstadt\","
                  "\"caseinfo\":\"Smoke visible from the third floor; persons reported on the balcony.\","
                  "\"caseDepartments\":[";
  for (int d = 0; d < 3; ++d) {
    s += std::string(d ? "," : "") + "{\"viewName\":\"Station " + std::to_string(d + 1) +
         "\",\"caseVehicles\":[{\"viewName\":\"Engine " + std::to_string(d + 1) + "\"},{\"viewName\":\"Ladder " +
         std::to_string(d + 1) + "\"},{\"viewName\":\"Tanker " + std::to_string(d + 1) + "\"}],\"extra\":\"" +
         std::string(250, 'x') + "\"}";
  }
  return s + "]}";
}

}  // namespace bench
