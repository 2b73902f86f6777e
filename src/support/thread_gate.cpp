#include "support/thread_gate.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>

#include "support/logger.h"

namespace yorv {
namespace {

struct Gate {
  std::mutex mu;
  bool closed = false;
  std::vector<GatedPool*> waiting;
};

Gate& TheGate() {
  static Gate gate;
  return gate;
}

}  // namespace

void CloseThreadGate() {
  std::lock_guard lock(TheGate().mu);
  TheGate().closed = true;
}

void OpenThreadGate() {
  std::vector<GatedPool*> waiting;
  {
    std::lock_guard lock(TheGate().mu);
    TheGate().closed = false;
    waiting.swap(TheGate().waiting);
  }
  for (GatedPool* pool : waiting) pool->Start();
}

void NameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

bool ThreadGateClosed() {
  std::lock_guard lock(TheGate().mu);
  return TheGate().closed;
}

GatedPool::GatedPool(int threads, const char* name)
    : io_context(threads), count_(threads), name_(name), busy_(get_executor()) {
  {
    std::lock_guard lock(TheGate().mu);
    if (TheGate().closed) {
      TheGate().waiting.push_back(this);
      return;
    }
  }
  Start();
}

GatedPool::~GatedPool() {
  Stop();
  Join();
}

void GatedPool::Start() {
  for (int i = 0; i < count_; ++i) {
    threads_.emplace_back([this] {
      NameThisThread(name_);
      RunLoggingPerTurn(*this);
    });
  }
}

void GatedPool::Join() {
  {
    std::lock_guard lock(TheGate().mu);
    auto& waiting = TheGate().waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), this), waiting.end());
  }
  busy_.reset();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace yorv
