// A real systemd booted in a container whose root is the machine's own
// tree under a throw-away overlay: inside `unshare -m`, a tmpfs holds the
// overlay's upper layer over "/", the staged files are copied in, and
// systemd-nspawn boots it with a network of its own (loopback only). The
// machine's files are never written; everything written inside lands in the
// tmpfs and goes with the container.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace yorv::e2e {

struct ContainerRun {
  int status = -1;  // exit status, or 128+signal; -1 when it timed out
  std::string out;
  std::string err;
};

class Container {
 public:
  // Empty when a container can be booted here; otherwise why not.
  static std::string UnavailableReason();

  Container();
  ~Container();  // powers the container off and removes what it made
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Before Boot: what the container's tree gets on top of the machine's.
  // `path` is the path inside the container.
  void StageFile(const std::string& path, const std::string& host_file, mode_t mode);
  void StageText(const std::string& path, const std::string& text, mode_t mode);
  void StageDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid);

  // Boots and waits until systemd reports the system running (or degraded);
  // false, with the reason in `why`, otherwise.
  bool Boot(std::chrono::seconds timeout, std::string* why);

  // Runs `argv` inside (all of the container's namespaces, its root and
  // working directory), output collected. The command is killed when
  // `timeout` passes.
  ContainerRun Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The machine's path to a path inside the running container.
  std::string HostPath(const std::string& path) const;
  // The container's PID 1 as the machine sees it.
  pid_t InitPid() const { return init_pid_; }
  // What the container wrote on its console (for a failure's message).
  std::string Console() const;

  // Halts the container and reaps it; killed when a clean halt takes too long.
  void PowerOff();

 private:
  std::string dir_;        // the machine's temporary directory
  pid_t nspawn_pid_ = -1;  // unshare, then systemd-nspawn: our child
  pid_t init_pid_ = -1;
  std::vector<std::string> cgroups_;  // made for the launcher, removed at the end
};

}  // namespace yorv::e2e
