// A regular file of `size` zero bytes served by the test through a minimal
// FUSE file system, mounted over `path` inside the mount namespace of the
// process `ns_pid` (the daemon's). Each read is answered `read_delay` after
// it came (a slow network file system), or, with no delay, never: a file
// system that stopped answering. Reads still pending when the object goes
// fail, as the connection is aborted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace yorv::e2e {

class FuseFile {
 public:
  FuseFile(pid_t ns_pid, const std::string& path, uint64_t size,
           std::optional<std::chrono::milliseconds> read_delay = std::nullopt);
  ~FuseFile();
  FuseFile(const FuseFile&) = delete;
  FuseFile& operator=(const FuseFile&) = delete;

  bool Mounted() const { return mounted_; }
  // Read requests received so far.
  int Reads() const { return reads_; }

 private:
  void Reply(uint64_t unique, int error, const void* body, size_t len);
  void Serve();

  const uint64_t size_;
  const std::optional<std::chrono::milliseconds> read_delay_;
  int fuse_ = -1;
  bool mounted_ = false;
  std::atomic<int> reads_{0};
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace yorv::e2e
