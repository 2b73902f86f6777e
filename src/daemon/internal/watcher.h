// A non-recursive directory watcher over inotify. Events carry the added
// directory's path + "/" + the entry name (or the directory's own path for
// events about itself) and a set of kinds.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/error.h"

namespace yorv {

enum WatchOp : uint32_t {
  kOpCreate = 1,  // created in, or moved into, the directory
  kOpWrite = 2,
  kOpRemove = 4,
  kOpRename = 8,  // moved out of the directory, or the directory moved
  kOpChmod = 16,
};

struct WatchEvent {
  std::string path;
  uint32_t ops = 0;
};

class Watcher {
 public:
  // A new inotify instance, with nothing watched yet.
  static Result<Watcher> Open();
  ~Watcher();
  Watcher(Watcher&& other) noexcept;
  Watcher& operator=(Watcher&& other) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `dir`; when `dir_fd` is an open descriptor of it, the watch is
  // taken on that very directory. Events are named after `dir`.
  Error Add(const std::string& dir, int dir_fd = -1);
  int Fd() const { return fd_; }
  void Close();

  // Decodes a buffer of kernel records into events. A queue overflow sets
  // `overflow`. Watches the kernel dropped (directory gone) are forgotten.
  void Decode(const char* buf, size_t len, std::vector<WatchEvent>& out, bool& overflow);

 private:
  explicit Watcher(int fd) : fd_(fd) {}
  int fd_;
  std::unordered_map<int, std::string> dirs_;
};

}  // namespace yorv
