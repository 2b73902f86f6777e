/*
 * Wraps one inotify descriptor and a table from the kernel's watch numbers to the directory names
 * given to Add. The caller reads raw records from Fd() and hands the buffer to Decode, which looks
 * up the directory of each record and turns the kernel's bits into kOp flags. A move takes the
 * descriptor and leaves -1 behind, so it is closed once.
 */
#include "daemon/internal/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/fs.h"

namespace yorv {

namespace {

constexpr uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

}  // namespace

Result<Watcher> Watcher::Open() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::New("inotify_init1: " + ErrnoText(errno)));
  return Watcher(fd);
}

Watcher::~Watcher() { Close(); }

Watcher::Watcher(Watcher&& other) noexcept : fd_(std::exchange(other.fd_, -1)), dirs_(std::move(other.dirs_)) {}

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    dirs_ = std::move(other.dirs_);
  }
  return *this;
}

void Watcher::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error Watcher::Add(const std::string& dir, int dir_fd) {
  int wd = -1;
  // The /proc entry leads to the open directory itself, even when `dir` has been renamed or
  // replaced since.
  if (dir_fd >= 0) wd = inotify_add_watch(fd_, ("/proc/self/fd/" + std::to_string(dir_fd)).c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) wd = inotify_add_watch(fd_, dir.c_str(), kMask);  // no /proc
  if (wd < 0) return SysError("inotify_add_watch", dir, errno);
  // Adding a directory already watched returns its old number, so its events take the newer name.
  dirs_[wd] = dir;
  return {};
}

void Watcher::Decode(const char* buf, size_t len, std::vector<WatchEvent>& out, bool& overflow) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    // ev.len counts the name with its zero padding; moving on here lets the skips below simply
    // continue.
    off += sizeof(inotify_event) + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    // An overflow record belongs to no watch (its wd is -1), so it has to be tested before this
    // lookup.
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) continue;
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(it);
      continue;
    }
    uint32_t ops = 0;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
    if (ev.mask & IN_MODIFY) ops |= kOpWrite;
    if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kOpRemove;
    if (ev.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kOpRename;
    if (ev.mask & IN_ATTRIB) ops |= kOpChmod;
    if (ops == 0) continue;
    WatchEvent we;
    we.path = it->second;
    if (ev.len > 0) {
      we.path += '/';
      we.path.append(name, strnlen(name, ev.len));
    }
    we.ops = ops;
    out.push_back(std::move(we));
  }
}

}  // namespace yorv
