// Blocks signals in the calling thread from construction, so that every
// thread started meanwhile inherits the block for good; Restore() or
// destruction unblocks them in this thread again.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace yorv {

class ScopedSignalBlock {
 public:
  explicit ScopedSignalBlock(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~ScopedSignalBlock() { Restore(); }
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

  // A signal that arrived while blocked is delivered here and now.
  void Restore() {
    if (!blocked_) return;
    blocked_ = false;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool blocked_ = true;
};

}  // namespace yorv
