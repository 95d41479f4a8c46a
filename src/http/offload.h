// Blocking work (SQLite, which may wait up to 60 s for a lock; subprocesses;
// outside HTTP requests) runs on a small pool of worker threads, so the
// server's one event-loop thread keeps serving other clients meanwhile.
#pragma once

#include <type_traits>
#include <utility>

#include "core/asio.h"

namespace velkor::web {

// The process's pool for blocking work (4 threads, made on first use).
asio::thread_pool& blocking_pool();

// Runs f() on the pool and resumes the caller on its own executor with the
// result (or the failure f threw).
template <class F>
awaitable<std::invoke_result_t<F>> offload(F f) {
  using R = std::invoke_result_t<F>;
  // The task is a named local: g++ 12 destroys a capturing lambda that is a
  // temporary inside a co_await expression twice.
  auto task = [fn = std::move(f)]() mutable -> awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(blocking_pool(), std::move(task), use_awaitable);
}

}  // namespace velkor::web
