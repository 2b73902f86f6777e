/*
 * Mounts a one-file FUSE filesystem over a path in another process's mount namespace and answers
 * the kernel's requests for it. The constructor opens the device, lets a forked child do the mount
 * and starts the Serve thread only if that worked. Serve then takes requests one at a time and
 * answers through Reply; file reads yield zeros after the set delay, or hang when none is set.
 */
#include "fuse_file.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace yorv::e2e {

FuseFile::FuseFile(pid_t ns_pid, const std::string& path, uint64_t size,
                   std::optional<std::chrono::milliseconds> read_delay)
    : size_(size), read_delay_(read_delay) {
  fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_ < 0) return;
  // rootmode is octal for a regular file, so the mount's root is itself the file and can cover a
  // file path. The descriptor number holds in the child because fork copies the table.
  const std::string opts = "fd=" + std::to_string(fuse_) + ",rootmode=100000,user_id=0,group_id=0";
  const std::string ns_path = "/proc/" + std::to_string(ns_pid) + "/ns/mnt";
  pid_t child = fork();
  if (child == 0) {  // single-threaded: it may enter another mount namespace
    int ns = ::open(ns_path.c_str(), O_RDONLY);
    bool ok = ns >= 0 && setns(ns, CLONE_NEWNS) == 0 &&
              mount("yorv-fuse", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
    _exit(ok ? 0 : 1);
  }
  // If waitpid fails, -1 does not count as a normal exit, so mounted_ stays false.
  int st = -1;
  waitpid(child, &st, 0);
  mounted_ = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (mounted_) server_ = std::thread([this] { Serve(); });
}

FuseFile::~FuseFile() {
  stop_ = true;
  // Joined before the close, so the thread never polls a closed or reused descriptor.
  if (server_.joinable()) server_.join();
  if (fuse_ >= 0) ::close(fuse_);  // the last holder gone: the connection is aborted
}

void FuseFile::Reply(uint64_t unique, int error, const void* body, size_t len) {
  // The kernel takes a reply only as a single write whose length matches the header's.
  std::vector<char> out(sizeof(fuse_out_header) + len);
  fuse_out_header h{static_cast<uint32_t>(out.size()), error, unique};
  std::memcpy(out.data(), &h, sizeof h);
  if (len > 0) std::memcpy(out.data() + sizeof h, body, len);
  (void)!::write(fuse_, out.data(), out.size());
}

void FuseFile::Serve() {
  struct Pending {
    std::chrono::steady_clock::time_point due;
    uint64_t unique;
    size_t len;
  };
  // The delay is the same for each read, so arrival order is also due order and checking the front
  // suffices.
  std::deque<Pending> pending;
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
  const std::vector<char> zeros(1 << 20, '\0');
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    while (!pending.empty() && pending.front().due <= now) {
      Reply(pending.front().unique, 0, zeros.data(), pending.front().len);
      pending.pop_front();
    }
    pollfd p{fuse_, POLLIN, 0};
    // The timeout bounds how late a due reply goes out (2 ms) and how long stop_ goes unnoticed
    // (50 ms).
    if (::poll(&p, 1, pending.empty() ? 50 : 2) <= 0) continue;
    ssize_t n = ::read(fuse_, buf.data(), buf.size());
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // closed or unmounted
    fuse_in_header in;
    std::memcpy(&in, buf.data(), sizeof in);
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_write = 4096;
        out.time_gran = 1;
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr.ino = FUSE_ROOT_ID;
        out.attr.size = size_;
        out.attr.blocks = (size_ + 511) / 512;
        out.attr.mode = S_IFREG | 0644;
        out.attr.nlink = 1;
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        fuse_open_out out{};
        // Bypasses the page cache, so reads come here instead of being served from memory.
        out.open_flags = FOPEN_DIRECT_IO;
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        ++reads_;
        if (!read_delay_) break;  // never answered
        fuse_read_in rd;
        std::memcpy(&rd, buf.data() + sizeof in, sizeof rd);
        // With size 10000, a 4096-byte read at 8192 gets 1808 bytes; at or past the end it gets 0,
        // which means end of file.
        const uint64_t left = rd.offset < size_ ? size_ - rd.offset : 0;
        const size_t len = static_cast<size_t>(std::min<uint64_t>({rd.size, left, zeros.size()}));
        pending.push_back({std::chrono::steady_clock::now() + *read_delay_, in.unique, len});
        break;
      }
      case FUSE_FLUSH:
      case FUSE_RELEASE:
        Reply(in.unique, 0, nullptr, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;
      default:
        Reply(in.unique, -ENOSYS, nullptr, 0);
    }
  }
}

}  // namespace yorv::e2e
