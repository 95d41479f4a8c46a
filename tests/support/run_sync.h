// Test support: runs a coroutine to completion on an io_context from the
// test's thread. The io_context is run until no work is left, at most for a
// generous bound, so a hanging operation fails the test instead of the run.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include "core/asio.h"

namespace velkor::testing {

template <class T>
T run_sync(asio::io_context& io, awaitable<T> task,
           std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  std::future<T> result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run_for(bound);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("coroutine still running after " + std::to_string(bound.count()) +
                             " ms");
  return result.get();
}

}  // namespace velkor::testing
