#include "sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace yorv::e2e {
namespace fs = std::filesystem;

namespace {

const char* k_stubs[] = {"systemctl", "journalctl", "curl"};

// Makes `s` one literal word for /bin/sh. Inside single quotes only the quote itself is special,
// so it is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs argv without a shell, output discarded, and waits for it. The result is the exit status, or
// -1 both when the spawn fails and when a signal ends the process.
int RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A sanitizer report in the program's output fails the running test,
// whatever else the test looks at (the sanitized builds run these tests).
void ExpectNoSanitizerReport(const std::string& output) {
  // Both "SUMMARY: " and "Sanitizer" are 9 characters. In "SUMMARY: AddressSanitizer: ..." the
  // search from pos + 9 stops at the colon after the tool's name, and the 9 characters before it
  // are compared. Since end is at least pos + 9, end - 9 cannot go below zero.
  for (size_t pos = 0; (pos = output.find("SUMMARY: ", pos)) != std::string::npos; pos += 9) {
    const size_t end = output.find_first_of(":\n", pos + 9);
    if (end != std::string::npos && output.compare(end - 9, 9, "Sanitizer") == 0) {
      ADD_FAILURE() << "sanitizer report from the program:\n" << output;
      return;
    }
  }
}

// Follows the shell's convention for signals: a process ended by SIGKILL (9) gives 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

// An empty CI variable counts as unset.
bool SkipsFail() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

std::string SandboxUnavailableReason() {
  // A static initialised by a lambda, so the probe runs once per test process and later calls
  // return the same answer.
  static const std::string kReason = [] {
    if (geteuid() != 0) return std::string("needs root for mount namespaces and overlays");
    if (!Exists("/usr/bin/unshare")) return std::string("unshare is not installed");
    if (!Exists("/usr/bin/setpriv")) return std::string("setpriv is not installed");
    char tmpl[] = "/tmp/yorv-probe-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::string("cannot create a temp dir");
    std::string d = tmpl;
    for (const char* sub : {"/lower", "/upper", "/work", "/mnt"}) fs::create_directory(d + sub);
    // The trial mount lives in the private namespace and goes away with its shell, so the removal
    // below meets plain directories.
    int rc = RunQuiet({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                       "mount -t overlay overlay -o lowerdir=" + d + "/lower,upperdir=" + d + "/upper,workdir=" + d +
                           "/work " + d + "/mnt"});
    fs::remove_all(d);
    if (rc != 0) return std::string("cannot mount an overlay in a private mount namespace");
    return std::string();
  }();
  return kReason;
}

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/yorv-sandbox-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* sub :
       {"/etc-upper", "/etc-work", "/bin-upper", "/bin-work", "/varlib-upper", "/varlib-work", "/data", "/stubs"}) {
    fs::create_directory(root_ + sub);
  }
  // mkdtemp makes the directory 0700; without this the ordinary user could not reach the data
  // directory or the stubs below it.
  chmod(root_.c_str(), 0755);
  // Set by chmod because the mode given at creation is narrowed by the umask.
  chmod(DataDir().c_str(), 0777);
  for (const char* s : k_stubs) SetStub(s, "exit 0");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code form keeps a failed clean-up from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

void Sandbox::WriteConfig(const std::string& text) { WriteText(ConfigPath(), text, 0600); }

void Sandbox::SetStub(const std::string& program, const std::string& body) {
  // Appends one record per call, before `body` runs: the program, each argument after \037, then
  // \035, the target of standard input and \036. `curl -s` with no input gives curl \037 -s \035
  // /dev/null \036. $$ is the stub's own shell even inside $( ), so the descriptor looked up is
  // the stub's, and the full path to readlink works whatever PATH the program passes on.
  std::string script = "#!/bin/sh\n{ printf '%s' " + ShellQuote(program) +
                       "; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
                       "printf '\\035%s\\036' \"$(/usr/bin/readlink /proc/$$/fd/0)\"; } >> " +
                       ShellQuote(root_ + "/calls") + "\n" + body + "\n";
  WriteText(StubDir() + "/" + program, script, 0755);
}

void Sandbox::RemoveStub(const std::string& program) { fs::remove(StubDir() + "/" + program); }

std::vector<StubCall> Sandbox::Calls() const {
  std::vector<StubCall> calls;
  std::string data = Exists(root_ + "/calls") ? ReadText(root_ + "/calls") : "";
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\x1e', start);
    // A record without its end mark is still being written; it is left out until a later call
    // finds it whole.
    if (end == std::string::npos) break;
    std::string rec = data.substr(start, end - start);
    start = end + 1;
    StubCall call;
    size_t gs = rec.find('\x1d');
    call.stdin_is_null = rec.substr(gs + 1) == "/dev/null";
    rec.resize(gs);
    size_t pos = 0;
    bool first = true;
    for (;;) {
      // Splitting on the separators keeps empty arguments: curl \037 \037 -s yields the program
      // curl with the arguments "" and "-s".
      size_t us = rec.find('\x1f', pos);
      std::string part = rec.substr(pos, us == std::string::npos ? std::string::npos : us - pos);
      if (first) {
        call.program = part;
        first = false;
      } else {
        call.args.push_back(part);
      }
      if (us == std::string::npos) break;
      pos = us + 1;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string Sandbox::UserDir(const std::string& name) {
  std::string dir = DataDir() + "/" + name;
  fs::create_directories(dir);
  // Ownership and mode are set on an existing directory too, so asking twice for the same name is
  // fine. Handing a directory to another uid needs root.
  if (chown(dir.c_str(), kUserUid, kUserGid) != 0 || chmod(dir.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot hand " + dir + " to the user");
  }
  return dir;
}

int Sandbox::AsUser(const std::string& shell) {
  return RunQuiet({"/usr/bin/setpriv", "--reuid=" + std::to_string(kUserUid), "--regid=" + std::to_string(kUserGid),
                   "--clear-groups", "--", "/bin/sh", "-c", shell});
}

// Builds the script that prepares the mounts and then runs the program, and returns the pid with
// the parent's pipe ends, which the caller must close. A null `err_fd` merges standard error into
// standard output. Under set -e a failed mount or setup step ends the script before the program
// starts.
pid_t Sandbox::Spawn(const std::vector<std::string>& args, const RunOptions& opts, int* in_fd, int* out_fd,
                     int* err_fd) {
  std::string script = "set -e\n";
  std::string etc_upper = root_ + "/etc-upper", etc_work = root_ + "/etc-work";
  const std::string small = root_ + "/etc-small";
  // An overlay needs its upper and work directories on one file system, so both go into the tmpfs.
  // The upper layer is copied in first, so files already put in EtcDir() show up in /etc.
  if (!opts.etc_tmpfs_size.empty()) {
    script += "mkdir -p " + small + "\nmount -t tmpfs -o size=" + ShellQuote(opts.etc_tmpfs_size) + " tmpfs " + small +
              "\nmkdir " + small + "/upper " + small + "/work\ncp -a " + etc_upper + "/. " + small + "/upper/\n";
    etc_upper = small + "/upper";
    etc_work = small + "/work";
  }
  script += "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + etc_upper + ",workdir=" + etc_work + " /etc\n";
  script += "mount -t overlay overlay -o lowerdir=/usr/local/bin,upperdir=" + root_ + "/bin-upper,workdir=" + root_ +
            "/bin-work /usr/local/bin\n";
  script += "mount -t overlay overlay -o lowerdir=/var/lib,upperdir=" + root_ + "/varlib-upper,workdir=" + root_ +
            "/varlib-work /var/lib\n";
  // The remounts come after the overlays exist and leave the upper layers writable from the host
  // side.
  if (opts.etc_read_only) script += "mount -o remount,ro /etc\n";
  if (opts.bin_read_only) script += "mount -o remount,ro /usr/local/bin\n";
  script += "cd " + ShellQuote(opts.cwd.empty() ? DataDir() : opts.cwd) + "\n";
  // Still root at this point: setpriv wraps only the program's own command below.
  if (!opts.setup.empty()) script += opts.setup + "\n";
  const std::string run =
      opts.run_as_nobody ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"" : "\"$@\"";
  if (opts.etc_tmpfs_size.empty()) {
    // exec replaces the shell, and unshare without a fork has done the same before it, so the
    // returned pid is the program's own and signals and /proc lookups reach it.
    script += "exec " + run + "\n";
  } else {
    // The `||` stops set -e from ending the script when the program fails: with exit status 3, rc
    // becomes 3, the copy-back still runs and the script exits 3. The old upper layer is emptied
    // first so files the program removed do not linger there.
    script += "rc=0\n" + run + " || rc=$?\n";
    script += "find " + root_ + "/etc-upper -mindepth 1 -delete\ncp -a " + small + "/upper/. " + root_ +
              "/etc-upper/\nexit $rc\n";
  }

  // Program and arguments travel as positional parameters ("sh" fills $0) and reach the script as
  // "$@", so they need no quoting.
  std::vector<std::string> argv = {
      "/usr/bin/unshare", "-m", "--propagation", "private", "--",
      "/bin/sh",          "-c", script,          "sh",      opts.binary.empty() ? YORV_BINARY : opts.binary};
  argv.insert(argv.end(), args.begin(), args.end());

  // A variable in extra_env replaces the test's own.
  auto overridden = [&](const char* entry) {
    for (const std::string& x : opts.extra_env) {
      const size_t eq = x.find('=');
      // Comparing eq + 1 characters includes the '=', so an entry CI=1 replaces CI but leaves
      // CI_NAME alone.
      if (eq != std::string::npos && std::strncmp(entry, x.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // PATH is set afresh below. JOURNAL_STREAM, which systemd sets for its services, would
    // describe the test's own output and not these pipes.
    if (std::strncmp(*e, "PATH=", 5) != 0 && std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0 && !overridden(*e)) {
      env.emplace_back(*e);
    }
  }
  env.push_back("PATH=" +
                (opts.path_override.empty() ? StubDir() + ":/usr/sbin:/usr/bin:/sbin:/bin" : opts.path_override));
  env.insert(env.end(), opts.extra_env.begin(), opts.extra_env.end());

  int in_p[2], out_p[2], err_p[2];
  // Close-on-exec leaves the child just the copies made by dup2. If it also held the write end of
  // its own input pipe, it would never see end of input.
  if (pipe2(in_p, O_CLOEXEC) || pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd ? err_p[1] : out_p[1], 2);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends; while it held a write end open, reading the output would
  // never reach its end.
  close(in_p[0]);
  close(out_p[1]);
  close(err_p[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::generic_category().message(rc));
  *in_fd = in_p[1];
  *out_fd = out_p[0];
  if (err_fd) {
    *err_fd = err_p[0];
  } else {
    close(err_p[0]);
  }
  return pid;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const RunOptions& opts) {
  int in_fd, out_fd, err_fd;
  pid_t pid = Spawn(args, opts, &in_fd, &out_fd, &err_fd);
  // Input is fed from a thread of its own: a program that fills its output pipe before reading all
  // its input would otherwise block against a test still writing.
  std::thread writer([in_fd, data = opts.stdin_data] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(in_fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in_fd);
  });
  RunResult res;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // Recomputed on each pass, so the timeout bounds the whole run and not each wait for output.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st;
  waitpid(pid, &st, 0);
  writer.join();
  res.status = DecodeStatus(st);
  ExpectNoSanitizerReport(res.err);
  return res;
}

std::unique_ptr<Daemon> Sandbox::Start(const std::vector<std::string>& args, const RunOptions& opts) {
  // The constructor is private to Daemon and its friend Sandbox, which std::make_unique is not.
  std::unique_ptr<Daemon> d(new Daemon());
  int in_fd, out_fd;
  d->pid_ = Spawn(args, opts, &in_fd, &out_fd, nullptr);
  // The program finds its standard input at end of file.
  close(in_fd);
  // The thread keeps a plain pointer; it stays valid because the Daemon itself does not move with
  // its unique_ptr and its destructor joins the thread.
  Daemon* raw = d.get();
  d->reader_ = std::thread([raw, out_fd] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Taken after read() returns, so a quiet program does not keep the lock from Output() and
      // WaitForLine().
      std::lock_guard<std::mutex> lock(raw->mu_);
      if (n <= 0) {
        // Wakes waiters at the end of output, so they need not sit out their timeout after the
        // program has gone.
        raw->out_closed_ = true;
        raw->cv_.notify_all();
        break;
      }
      raw->out_.append(buf, static_cast<size_t>(n));
      raw->cv_.notify_all();
    }
    close(out_fd);
  });
  return d;
}

// Ends the process before joining, because the reader stops only when the output pipe closes.
// After the join, out_ has no other user and is read without the lock.
Daemon::~Daemon() {
  Reap(false);
  if (!exited_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (reader_.joinable()) reader_.join();
  ExpectNoSanitizerReport(out_);
}

// Records the exit once. After waitpid has collected the process its pid may be reused, so exited_
// keeps later calls from waiting on or signalling it. exited_ and status_ are outside mu_, so the
// methods that come here belong to one thread.
void Daemon::Reap(bool block) {
  if (exited_) return;
  int st;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = DecodeStatus(st);
  }
}

void Daemon::Signal(int sig) {
  Reap(false);
  if (!exited_) kill(pid_, sig);
}

// Searches everything printed since the start, so a match that came before the call succeeds at
// once. `count` is held against occurrences of `needle`.
bool Daemon::WaitForLine(const std::string& needle, std::chrono::milliseconds timeout, int count) {
  std::unique_lock<std::mutex> lock(mu_);
  auto found = [&] {
    int n = 0;
    size_t pos = 0;
    while ((pos = out_.find(needle, pos)) != std::string::npos) {
      ++n;
      pos += needle.size();
    }
    return n >= count;
  };
  // Checked again after the wait: output that closed may still hold the text, and then the answer
  // is true.
  return cv_.wait_for(lock, timeout, [&] { return found() || out_closed_; }) && found();
}

// Polls every 10 ms and leaves the process running on time-out. On exit it joins the reader first,
// so Output() is complete once a status is returned.
int Daemon::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Reap(false);
    if (exited_) {
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::string Daemon::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

// Works on a snapshot; while the program runs, the last line may be incomplete.
std::vector<std::string> Daemon::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Output());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Daemon::LinesWith(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// A file that cannot be opened reads as "".
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Runs after the inner block has closed and flushed the file, and gives the exact mode whatever
  // the umask or the file's earlier mode.
  chmod(path.c_str(), mode);
}

// Follows symbolic links and includes the setuid, setgid and sticky bits; 0 also stands for a
// failed stat.
mode_t FileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat does not follow links, so a dangling symbolic link exists.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmHWM:    5120 kB" the text after the 6-character label goes to stol, which skips the
    // blanks and stops at " kB", giving 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

void ExpectPeakRssBelow(pid_t pid, long bound_kb) {
  const long peak_kb = PeakRssKb(pid);
  std::printf("peak RSS %ld kB (bound %ld kB)\n", peak_kb, bound_kb);
  // Catches the -1 of a process that has already ended, which would otherwise pass the upper
  // bound; call this while `pid` is running.
  EXPECT_GT(peak_kb, 0);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak_kb, bound_kb) << "peak RSS in kB";
#endif
}

}  // namespace yorv::e2e
