// Threads wait at a gate while the process confines itself. no_new_privs,
// the capability sets and Landlock bind only the thread that applies them,
// so a daemon closes the gate first thing and opens it once confined: the
// threads start then, and inherit everything. The gate is open unless a
// process closes it (tests, the other commands).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace yorv {

void CloseThreadGate();
// Starts the pools that waited, in the order they were made.
void OpenThreadGate();
bool ThreadGateClosed();
// Names the calling thread (at most 15 bytes); a name that does not fit is
// left unset.
void NameThisThread(const char* name);

// A pool of threads running its own io_context, like
// boost::asio::thread_pool, except that while the gate is closed its
// threads wait for it to open; work posted and timers armed meanwhile run
// then. Post to it, make timers on it and co_spawn onto it as onto any
// io_context; every thread the program runs comes from one of these, or
// starts on first use after the gate has opened.
class GatedPool : public boost::asio::io_context {
 public:
  // `name` (at most 15 bytes) names its threads, as top -H and
  // /proc/<pid>/task/*/comm show them.
  GatedPool(int threads, const char* name);
  ~GatedPool();  // Stop(), then Join()
  GatedPool(const GatedPool&) = delete;
  GatedPool& operator=(const GatedPool&) = delete;

  // Work not yet begun is dropped; handlers running finish.
  void Stop() { stop(); }
  // Waits for the threads: once the work runs out, or once Stop() has been
  // called. A pool that never started has none.
  void Join();

 private:
  friend void OpenThreadGate();
  void Start();

  const int count_;
  const char* const name_;
  boost::asio::executor_work_guard<executor_type> busy_;
  std::vector<std::thread> threads_;
};

}  // namespace yorv
