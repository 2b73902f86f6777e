/*
 * Drives a throw-away systemd container from a test, by spawning a shell launcher and then
 * watching it through /proc, pipes and signals. Staging fills a directory on the machine, which
 * Boot's script copies into an overlay before it turns into systemd-nspawn; so files must be
 * staged before Boot. Boot then finds the container's PID 1 and stores it in init_pid_, which Run
 * and HostPath use to reach inside. PowerOff works in the opposite direction: it ends the
 * processes, resets both process IDs and then removes the cgroups, and the destructor calls it
 * before deleting the temporary directory.
 */
#include "container.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace yorv::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry is skipped here, although a shell would take it to mean the current
    // directory.
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Spawns `argv` with standard input from /dev/null and standard output and
// error into the given descriptors (or /dev/null for -1).
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> a;
  // The pointers refer to the strings in `argv`, which outlive the spawn call. The cast is needed
  // because posix_spawnp takes pointers to non-const characters, and the list must end with a null
  // pointer.
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The duplicate made by dup2 does not inherit close-on-exec. So the callers can open their
    // descriptors with O_CLOEXEC and the child still gets them, as 1 and 2 alone.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno, so success is a plain
  // zero.
  const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Follows the shell's convention: exit status 3 gives 3, and death by SIGKILL gives 128 + 9 = 137.
// Real results are thus never negative, which leaves -1 free for "no result".
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for our child `pid` until `deadline`; its status, or -1 if it is
// still running then.
int WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int st = 0;
    // WNOHANG makes this a poll, repeated about every 20 ms. It runs before the deadline check, so
    // a deadline of "now" gives exactly one look without blocking. A successful call reaps the
    // child, and its number must not be signalled afterwards.
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return DecodeStatus(st);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// The cgroups the launcher moves into, one per hierarchy that systemd uses:
// the unified one, and on a hybrid or legacy machine the named systemd one.
// Without a cgroup of its own nspawn would split the hierarchy at the top.
std::vector<std::string> LauncherCgroups(const std::string& leaf) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cgroup");
  const bool pure_unified = fs::exists("/sys/fs/cgroup/cgroup.controllers");
  for (std::string line; std::getline(in, line);) {
    // A line has the form id:controllers:path. If the first colon is missing, `a + 1` wraps round
    // to 0, so the second search is still valid and the check below drops the line.
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    std::string base;
    // An empty controller field marks the unified hierarchy. On a purely unified machine,
    // "0::/user.slice" with the leaf "t" becomes /sys/fs/cgroup/user.slice/t.
    if (controllers.empty()) {
      base = pure_unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified";
    } else if (controllers == "name=systemd") {
      base = "/sys/fs/cgroup/systemd";
    } else {
      continue;
    }
    if (!fs::exists(base + "/cgroup.procs")) continue;
    // The root path is left out because it would put a double slash before the leaf.
    out.push_back(base + (path == "/" ? "" : path) + "/" + leaf);
  }
  return out;
}

// Removes a cgroup tree that only this test made, deepest first; a cgroup
// goes once its last process has been reaped, which may lag a little.
void RemoveCgroupTree(const std::string& top) {
  // Up to 50 rounds with 100 ms between them allow about five seconds for the last processes to
  // disappear.
  for (int attempt = 0; attempt < 50 && fs::exists(top); ++attempt) {
    std::vector<std::string> dirs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path().string());
    }
    // A directory's path is longer than that of its parent, so sorting by length is enough to put
    // children first. The top goes last. The control files inside need no unlinking: the kernel
    // removes them with the cgroup.
    std::sort(dirs.begin(), dirs.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
    dirs.push_back(top);
    for (const std::string& d : dirs) ::rmdir(d.c_str());
    if (fs::exists(top)) std::this_thread::sleep_for(100ms);
  }
}

// The process whose parent is `parent` and which is PID 1 of a namespace
// of its own.
pid_t FindInit(pid_t parent) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    bool child = false, init = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("PPid:", 0) == 0) child = std::atoi(line.c_str() + 5) == parent;
      // NSpid lists the process's number in each nested PID namespace, outermost first. For
      // "NSpid: 4242 1" the first and last separators differ and the last number is 1, so this is
      // a container's init. The machine's own PID 1 shows a single number, so both separators are
      // the same one and it is rejected.
      if (line.rfind("NSpid:", 0) == 0) {
        const size_t last = line.find_last_of(" \t");
        init = line.find_first_of(" \t", 6) != last && line.substr(last + 1) == "1";
      }
    }
    if (child && init) return static_cast<pid_t>(std::atoi(name.c_str()));
  }
  return -1;
}

}  // namespace

std::string Container::UnavailableReason() {
  if (::geteuid() != 0) return "needs root (mount namespaces, overlays, cgroups)";
  for (const char* tool : {"unshare", "nsenter", "systemd-nspawn"}) {
    if (!OnPath(tool)) return std::string("the ") + tool + " program is not installed";
  }
  if (!fs::exists("/lib/systemd/systemd")) return "systemd is not installed (no /lib/systemd/systemd)";
  // The leaf name is arbitrary here: the function just builds paths, and nothing is created until
  // Boot.
  if (LauncherCgroups("x").empty()) return "no systemd cgroup hierarchy under /sys/fs/cgroup";
  return "";
}

Container::Container() {
  char tmpl[] = "/tmp/yorv-nspawn-XXXXXX";
  // On failure dir_ stays empty, which Boot reports and the destructor takes as nothing to delete.
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0700);
  fs::create_directories(dir_ + "/stage");
  fs::create_directories(dir_ + "/root");
}

Container::~Container() {
  // The container must be down before its directory goes. The tmpfs and overlay were mounted in
  // the launcher's private mount namespace, so the deletion below sees an unmounted "root"
  // directory and not the machine's tree.
  PowerOff();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

namespace {

// Makes the staged copies of the directories above `path` with the mode
// and owner of the machine's own, so the copy into the tree changes none.
void MakeParents(const std::string& stage, const std::string& path) {
  fs::path inside = fs::path(path).parent_path();
  std::vector<fs::path> missing;
  // Climbs from the parent until it meets a directory already staged. For
  // /etc/systemd/system/a.service with just /etc staged, it collects system and then systemd;
  // reversing the list makes mkdir create systemd first.
  for (fs::path p = inside; p != p.root_path() && !fs::exists(stage + p.string()); p = p.parent_path()) {
    missing.push_back(p);
  }
  std::reverse(missing.begin(), missing.end());
  for (const fs::path& p : missing) {
    const std::string staged = stage + p.string();
    ::mkdir(staged.c_str(), 0755);
    struct stat real;
    // A directory the machine does not have keeps the mode and owner mkdir gave it. The mask 07777
    // carries the sticky and set-ID bits too, such as the 1777 of /tmp.
    if (::stat(p.c_str(), &real) == 0 && S_ISDIR(real.st_mode)) {
      ::chown(staged.c_str(), real.st_uid, real.st_gid);
      ::chmod(staged.c_str(), real.st_mode & 07777);
    }
  }
}

}  // namespace

void Container::StageFile(const std::string& path, const std::string& host_file, mode_t mode) {
  StageText(path, ReadAll(host_file), mode);
}

void Container::StageText(const std::string& path, const std::string& text, mode_t mode) {
  const std::string stage = dir_ + "/stage";
  MakeParents(stage, path);
  const std::string staged = stage + path;
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the mode changes.
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << text;
  ::chmod(staged.c_str(), mode);
}

void Container::StageDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  const std::string stage = dir_ + "/stage";
  // The added "/x" makes `path` itself count as a parent, so MakeParents creates it along with
  // those above. The owner and mode given by the caller then replace any copied from the machine.
  MakeParents(stage, path + "/x");
  const std::string staged = stage + path;
  ::chown(staged.c_str(), uid, gid);
  ::chmod(staged.c_str(), mode);
}

bool Container::Boot(std::chrono::seconds timeout, std::string* why) {
  if (dir_.empty()) {
    *why = "no temporary directory";
    return false;
  }
  const std::string leaf = "yorv-e2e-" + std::to_string(::getpid());
  // Stored before anything is created, so PowerOff can clean up after a boot that fails halfway.
  cgroups_ = LauncherCgroups(leaf);
  std::string cgroup_list;
  for (const std::string& cg : cgroups_) {
    fs::create_directories(cg);
    // Each entry ends with a newline because the script's `read` loop would drop an unterminated
    // last line.
    cgroup_list += cg + "\n";
  }
  // The launcher: a private mount namespace holding the tmpfs and the
  // overlay, the staged files copied in, the cgroups of its own, then
  // nspawn in its place. The container halts on SIGTERM to nspawn.
  const std::string script = R"SH(set -e
d="$1"
mount -t tmpfs -o mode=0755 tmpfs "$d/root"
mkdir "$d/root/upper" "$d/root/work" "$d/root/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$d/root/upper,workdir=$d/root/work" "$d/root/merged"
cp -a "$d/stage/." "$d/root/merged/"
printf '%s' "$2" | while IFS= read -r cg; do [ -z "$cg" ] || echo $$ > "$cg/cgroup.procs"; done
# Nothing inside can raise a limit above what it inherits: room for the
# service's LimitNOFILE, where this machine allows it.
h="$(ulimit -Hn)"
[ "$h" = unlimited ] || [ "$h" -ge 8192 ] || ulimit -n 8192 2>/dev/null || true
# nspawn's own system call filter does not know Landlock (systemd 252): the
# daemon's confinement would be refused, not absent.
exec systemd-nspawn -q -D "$d/root/merged" -b --register=no --keep-unit --private-network \
  --console=read-only \
  --system-call-filter="landlock_create_ruleset landlock_add_rule landlock_restrict_self" \
  systemd.unit=basic.target
)SH";
  const int log = ::open((dir_ + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // After `sh -c script`, "launcher" becomes $0, the directory $1 and the cgroup list $2. unshare
  // executes the shell and the shell executes systemd-nspawn, each in place, so this one process
  // ID stays valid throughout and is the parent FindInit looks for.
  nspawn_pid_ =
      Spawn({"unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c", script, "launcher", dir_, cgroup_list},
            log, log);
  if (log >= 0) ::close(log);
  if (nspawn_pid_ < 0) {
    *why = "cannot start unshare";
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  while (init_pid_ < 0) {
    if (WaitUntil(nspawn_pid_, Clock::now()) >= 0) {
      // The child has just been reaped, so its number may be reused; clearing it keeps PowerOff
      // from signalling a stranger. On the timeout below it stays set, since that launcher still
      // has to be stopped.
      nspawn_pid_ = -1;
      *why = "the launcher ended before the container started:\n" + Console();
      return false;
    }
    init_pid_ = FindInit(nspawn_pid_);
    if (init_pid_ >= 0) break;
    if (Clock::now() >= deadline) {
      *why = "no container PID 1 in time:\n" + Console();
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string state;
  while (Clock::now() < deadline) {
    // The text decides and not the exit status, because systemctl exits non-zero for "degraded".
    // Early calls may fail while systemd is not answering yet; their output matches neither state
    // and the loop tries again.
    ContainerRun r = Run({"systemctl", "is-system-running"}, 5s);
    state = r.out.substr(0, r.out.find('\n'));
    if (state == "running" || state == "degraded") return true;
    std::this_thread::sleep_for(200ms);
  }
  *why = "systemd did not finish booting in time (last state \"" + state + "\"):\n" + Console();
  return false;
}

ContainerRun Container::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ContainerRun result;
  if (init_pid_ < 0) return result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  // An environment of the container's own: the machine's PATH may name
  // directories that mean nothing in there. The sanitizers' settings pass.
  std::vector<std::string> full = {"nsenter",
                                   "-t",
                                   std::to_string(init_pid_),
                                   "-a",
                                   "--",
                                   "/usr/bin/env",
                                   "-i",
                                   "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) full.push_back(std::string(name) + "=" + value);
  }
  full.insert(full.end(), argv.begin(), argv.end());
  // Both write ends are closed right after the spawn: while this process held one, reading would
  // never reach end of file.
  const pid_t pid = Spawn(full, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  bool timed_out = false;
  // The loop ends when both streams are closed, not when the command exits. A background process
  // that inherits them therefore keeps it going until the timeout.
  while (pid >= 0 && open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, 200))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, so a finished stream is marked with -1. Testing for
      // any event also catches a hang-up that comes without data; the read then returns 0 and
      // closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (pid >= 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A timeout reports -1 and not the 137 that our own SIGKILL would decode to, so a caller can
    // tell the two apart.
    result.status = timed_out ? -1 : DecodeStatus(st);
  }
  return result;
}

// Goes through the root link of PID 1, so it shows the container's own mounts. It needs a running
// container and an absolute `path`.
std::string Container::HostPath(const std::string& path) const {
  return "/proc/" + std::to_string(init_pid_) + "/root" + path;
}

std::string Container::Console() const {
  std::string text = ReadAll(dir_ + "/console.log");
  // Keeps the end, where a failure usually shows: of 5000 bytes the first 1000 are dropped.
  return text.size() > 4000 ? "…" + text.substr(text.size() - 4000) : text;
}

void Container::PowerOff() {
  if (nspawn_pid_ > 0) {
    ::kill(nspawn_pid_, SIGTERM);
    if (WaitUntil(nspawn_pid_, Clock::now() + 30s) < 0) {
      // A halt that hangs: the container's PID 1 takes its whole PID
      // namespace with it.
      if (init_pid_ > 0) ::kill(init_pid_, SIGKILL);
      ::kill(nspawn_pid_, SIGKILL);
      WaitUntil(nspawn_pid_, Clock::now() + 30s);
    }
    nspawn_pid_ = -1;
  }
  // From here on Run returns its default result, with status -1. The cgroups come last because one
  // that still holds processes cannot be removed, and a second call finds nothing left to do.
  init_pid_ = -1;
  for (const std::string& cg : cgroups_) RemoveCgroupTree(cg);
  cgroups_.clear();
}

}  // namespace yorv::e2e
