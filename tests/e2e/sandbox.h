// Runs the real yorv-connect binary as a process inside a private mount
// namespace in which /etc and /usr/local/bin are overlays over a temporary
// directory, so the program uses its real fixed paths and the machine's own
// files stay untouched. Stand-in systemctl, journalctl and curl on PATH
// record their arguments and whether their standard input is /dev/null.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yorv::e2e {

using namespace std::chrono_literals;

// Empty when the sandbox can run here; otherwise why not.
std::string SandboxUnavailableReason();
// True when CI is set: a test that cannot run there fails instead of skipping.
bool SkipsFail();

#define YORV_REQUIRE_SANDBOX()                                                 \
  do {                                                                         \
    std::string why_ = ::yorv::e2e::SandboxUnavailableReason();                \
    if (!why_.empty()) {                                                       \
      if (::yorv::e2e::SkipsFail()) FAIL() << "sandbox unavailable: " << why_; \
      GTEST_SKIP() << "sandbox unavailable: " << why_;                         \
    }                                                                          \
  } while (0)

// The ordinary user who owns the watched and quarantine directories in
// tests of what such a user can make the root daemon do.
constexpr uid_t kUserUid = 1000;
constexpr gid_t kUserGid = 1000;

struct RunOptions {
  std::string stdin_data;      // fed to standard input, then closed
  bool etc_read_only = false;  // /etc mounted read-only
  bool bin_read_only = false;  // /usr/local/bin mounted read-only
  bool run_as_nobody = false;  // drop to uid/gid 65534 inside
  // When set (a tmpfs size such as "8k"), /etc's upper layer is a tmpfs of
  // that size, a nearly full disk: seeded from EtcDir() and copied back to
  // it when the program ends. For Run(); the program is then not exec'd.
  std::string etc_tmpfs_size;
  std::string path_override;           // PATH for the program; default: stubs first, then system dirs
  std::vector<std::string> extra_env;  // "KEY=value", replacing the test's own KEY
  std::string cwd;                     // working directory; default: the sandbox's data dir
  // Shell run as root in the namespace, from the working directory, before
  // the program starts (a mount the program must find in place).
  std::string setup;
  std::chrono::milliseconds timeout = 60s;
  std::string binary;  // program to run; default: the built yorv-connect
};

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// One recorded call of a stand-in program.
struct StubCall {
  std::string program;
  std::vector<std::string> args;
  bool stdin_is_null = false;
};

class Daemon;

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Host paths of what the program sees as /etc and /usr/local/bin (the
  // overlays' upper layers: files put here appear there, and files the
  // program writes there land here).
  std::string EtcDir() const { return root_ + "/etc-upper"; }
  std::string BinDir() const { return root_ + "/bin-upper"; }
  // A scratch directory for watched directories and fixtures; the same path
  // inside and outside the namespace.
  std::string DataDir() const { return root_ + "/data"; }
  std::string StubDir() const { return root_ + "/stubs"; }
  // What the program sees as /var/lib (the overlay's upper layer).
  std::string VarLibDir() const { return root_ + "/varlib-upper"; }

  // A directory under DataDir() owned by the ordinary user (kUserUid),
  // mode 0755; returns its path.
  std::string UserDir(const std::string& name);
  // Runs `shell` with /bin/sh as the ordinary user (no other groups or
  // rights), outside the namespace; returns its exit status.
  int AsUser(const std::string& shell);

  void WriteConfig(const std::string& text);  // /etc/vantrel-yorv-connect.json, mode 0600
  std::string ConfigPath() const { return EtcDir() + "/vantrel-yorv-connect.json"; }

  // Replaces a stand-in's behaviour: `body` is shell run after the call was
  // recorded (e.g. "exit 3"). Arguments are in "$@".
  void SetStub(const std::string& program, const std::string& body);
  void RemoveStub(const std::string& program);
  std::vector<StubCall> Calls() const;

  RunResult Run(const std::vector<std::string>& args, const RunOptions& opts = {});
  // Starts the program and returns at once; see Daemon.
  std::unique_ptr<Daemon> Start(const std::vector<std::string>& args, const RunOptions& opts = {});

 private:
  friend class Daemon;
  pid_t Spawn(const std::vector<std::string>& args, const RunOptions& opts, int* in_fd, int* out_fd, int* err_fd);
  std::string root_;
};

// A program started in the sandbox, its output collected as it comes.
class Daemon {
 public:
  ~Daemon();  // kills the process if still running
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits until standard output holds a line containing `needle` (at least
  // `count` such lines); false on time-out or exit.
  bool WaitForLine(const std::string& needle, std::chrono::milliseconds timeout, int count = 1);
  // Waits for the process to end; -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  std::string Output() const;
  std::vector<std::string> Lines() const;
  // Lines containing `needle`.
  std::vector<std::string> LinesWith(const std::string& needle) const;

 private:
  friend class Sandbox;
  Daemon() = default;
  void Reap(bool block);
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool out_closed_ = false;
  std::thread reader_;
};

// Small helpers for tests.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644);
mode_t FileMode(const std::string& path);
bool Exists(const std::string& path);

// A process's peak resident memory (VmHWM) in kB, or -1.
long PeakRssKb(pid_t pid);
// Expects `pid`'s peak resident memory below `bound_kb` and prints it.
// Under AddressSanitizer, which shadows every byte and keeps freed memory
// aside, the figure is printed but not held to the bound.
void ExpectPeakRssBelow(pid_t pid, long bound_kb);

}  // namespace yorv::e2e
