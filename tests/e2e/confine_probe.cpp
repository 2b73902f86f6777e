// Preloaded into the program by confine_e2e_test (LD_PRELOAD): loaded
// before the program confines itself, it acts when the program first
// connects, from inside a confined upload, and reports each outcome on
// standard output as "probe <what>=<ok or errno name>".
//   YORV_PROBE_READ     a file to read
//   YORV_PROBE_CREATE   a file to create
//   YORV_PROBE_EXEC     a program to run (fork + execve; the child reports)
//   YORV_PROBE_PORT     a TCP port on 127.0.0.1 to connect to
//   YORV_PROBE_THREAD   set: start a thread at load, before confinement
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

ConnectFn RealConnect() { return reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect")); }

// Only in the program under test, not in the shell and tools that start it.
bool InProgram() { return std::strcmp(program_invocation_short_name, "yorv-connect") == 0; }

void Report(const std::string& what, int rc) {
  const std::string line = "probe " + what + "=" + (rc >= 0 ? "ok" : strerrorname_np(errno)) + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

void Probe() {
  if (const char* path = std::getenv("YORV_PROBE_READ")) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    Report("read", fd);
    if (fd >= 0) close(fd);
  }
  if (const char* path = std::getenv("YORV_PROBE_CREATE")) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    Report("create", fd);
    if (fd >= 0) close(fd);
  }
  if (const char* program = std::getenv("YORV_PROBE_EXEC")) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Run, the program prints the success line; refused, this does.
      execl(program, program, "probe exec=ok", static_cast<char*>(nullptr));
      Report("exec", -1);
      _exit(0);
    }
    if (pid < 0) Report("fork", -1);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  if (const char* port = std::getenv("YORV_PROBE_PORT")) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Report("connect", RealConnect()(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to));
    close(fd);
  }
}

__attribute__((constructor)) void StartThread() {
  if (InProgram() && std::getenv("YORV_PROBE_THREAD") != nullptr) std::thread([] { pause(); }).detach();
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  static std::atomic<bool> probed{false};
  if (InProgram() && !probed.exchange(true)) Probe();
  return RealConnect()(fd, addr, len);
}
