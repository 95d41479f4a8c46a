// A time limit over one coroutine: the operation runs as its own task and
// the caller gets its result, or TimeLimitError when the limit passes
// first. On expiry the task is sent a terminal cancellation, which ends it
// at its next wait (requests it runs side by side are cancelled and waited
// for); the caller does not wait for that. The operation must own what it
// refers to.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/asio.h"

namespace velkor::miners {

class TimeLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename T>
awaitable<T> with_time_limit(awaitable<T> operation, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto state = std::make_shared<State>(executor);
  state->timer.expires_after(limit);
  asio::co_spawn(
      executor, std::move(operation),
      asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, T value) {
        if (e)
          state->failure = e;
        else
          state->value.emplace(std::move(value));
        state->done = true;
        state->timer.cancel();
      }));
  boost::system::error_code ec;
  if (!state->done) co_await state->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  if (!state->done) {
    state->cancel.emit(asio::cancellation_type::terminal);
    // The caller itself was cancelled, or the limit passed.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    throw TimeLimitError("time limit of " + std::to_string(limit.count()) + " ms passed");
  }
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->value);
}

}  // namespace velkor::miners
