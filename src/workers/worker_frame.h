// The frame a worker process runs its loop in: one event loop on the
// process's main thread; SIGINT ends the process with its interrupt line
// (INFO, status 0); a failure that leaves the loop, or that comes while the
// process builds its objects, ends it with its critical line (ERROR, the
// failure's text after it, status 1); a loop that simply returns ends it with
// status 0.
//
// Threading: run() is called once, from the thread that made the frame.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "core/asio.h"
#include "log/logger.h"

namespace velkor::workers {

struct WorkerExitLines {
  std::string interrupted;  // INFO line on SIGINT
  std::string critical;     // ERROR lead-in; the failure's text follows it
};

// The text of a failure, for a log line.
std::string failure_text(std::exception_ptr failure);

class WorkerProcess {
 public:
  WorkerProcess(log::Logger& logger, WorkerExitLines lines);
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the loop that `start` builds until it ends, fails or SIGINT comes,
  // and returns the exit status after the exit line. Once the loop stops,
  // its suspended coroutines are destroyed and then `after_stop` runs (it
  // stops the worker threads whose tasks would resume into the loop) — all
  // while the objects the caller made for the loop still exist.
  int run(const std::function<awaitable<void>()>& start,
          const std::function<void()>& after_stop = {});

 private:
  // An io_context whose suspended coroutines can be destroyed on demand,
  // before the objects they refer to (its destructor would do it after).
  class EventLoop : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
  };

  log::Logger& logger_;
  WorkerExitLines lines_;
  EventLoop io_{1};
};

}  // namespace velkor::workers
