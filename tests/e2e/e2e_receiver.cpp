// The tests' recording HTTP server as a program of its own, for a test that
// cannot run it in-process (the daemon inside a container with a network
// of its own):
//   e2e_receiver PORT LOG [REFUSE]
// listens on 127.0.0.1:PORT and appends one line per request to LOG,
// "<target> <body>" (line feeds in the body as blanks), flushed at once.
// A body that contains REFUSE is answered 503, any other 200. Writes
// LOG.ready once it listens; ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "http_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: e2e_receiver PORT LOG [REFUSE]\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const std::string log_path = argv[2];
  const std::string refuse = argc > 3 ? argv[3] : "";

  // Blocked before the server's threads start, so they inherit it and
  // sigwait below is the only taker.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::mutex mu;
  std::ofstream log(log_path, std::ios::app);
  yorv::e2e::TestHttpServer server(
      [&](const yorv::e2e::HttpExchange& ex, size_t) {
        std::string body = ex.body;
        for (char& c : body) {
          if (c == '\n') c = ' ';
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          log << ex.target << ' ' << body << std::endl;
        }
        yorv::e2e::HttpReply reply;
        if (!refuse.empty() && ex.body.find(refuse) != std::string::npos) {
          reply.status = 503;
          reply.body = "Service Unavailable";
        }
        return reply;
      },
      port);
  std::ofstream(log_path + ".ready") << server.Port() << "\n";

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
