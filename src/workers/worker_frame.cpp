/*
 * Runs one coroutine and a wait for SIGINT on the same event loop; whichever ends first notes its
 * outcome and stops the loop, and the exit status is chosen only after teardown.
 */
#include "workers/worker_frame.h"

#include <csignal>

namespace velkor::workers {

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

WorkerProcess::WorkerProcess(log::Logger& logger, WorkerExitLines lines)
    : logger_(logger), lines_(std::move(lines)) {}

int WorkerProcess::run(const std::function<awaitable<void>()>& start,
                       const std::function<void()>& after_stop) {
  bool interrupted = false;
  std::exception_ptr failure;
  try {
    asio::signal_set interrupts(io_, SIGINT);
    interrupts.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      interrupted = true;
      io_.stop();
    });
    // A null e means the coroutine returned normally, which leaves the status at 0.
    asio::co_spawn(io_, start(), [&](std::exception_ptr e) {
      failure = e;
      io_.stop();
    });
    io_.run();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  io_.shutdown();
  if (after_stop) after_stop();
  // Tested first, so an interrupt gives status 0 even if a failure was noted too.
  if (interrupted) {
    logger_.info(lines_.interrupted);
    return 0;
  }
  if (failure) {
    logger_.error(lines_.critical + failure_text(failure));
    return 1;
  }
  return 0;
}

}  // namespace velkor::workers
