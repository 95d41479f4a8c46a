// A read asked a second time when its first ask is slow. A miner's reply
// now and then comes seconds late (a lost segment waits for its
// retransmission, a busy page handler), while the same request asked again
// at once is answered as quickly as ever. So a read that has not answered
// within `after` is asked once more beside the first, and the first good
// answer is taken:
//   - the second ask answers: the first ask's socket is closed, and the
//     first, seeing its failure, takes the second's answer (second_answer);
//   - the first answers: the second is cancelled when the Hedge goes;
//   - the first fails: it waits for the second (second_answer), and its own
//     failure stands when the second fails too or was never asked, as when
//     the first fails before `after`.
// Only for requests that change nothing on the miner: it may see both.
//
// The first ask is the caller's own coroutine, which owns the Hedge; nothing
// more is made until the second ask starts, as its own task on the caller's
// executor, from `second()`, which must give an ask that owns what it refers
// to. Everything runs on the one thread of the executor.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "core/asio.h"

namespace velkor::miners {

// Whether a request to `target` (an RpcTarget or a WebTarget) is hedged: a
// hedge time, and one that leaves the second ask some of the time limit.
template <typename Target>
bool hedges_within(const Target& target) {
  return target.hedge_after.count() > 0 && target.hedge_after < target.timeout;
}

// The target of a second ask: what is left of the time limit, and no hedge
// of its own.
template <typename Target>
Target second_ask_target(const Target& target) {
  Target second = target;
  second.timeout -= target.hedge_after;
  second.hedge_after = {};
  return second;
}

template <typename T>
class Hedge {
 public:
  template <typename Second>
  Hedge(const asio::any_io_executor& executor, std::chrono::milliseconds after, Second second)
      : state_(std::make_shared<State>(executor)) {
    state_->timer.expires_after(after);
    state_->timer.async_wait([state = state_, second = std::move(second)](
                                 boost::system::error_code ec) mutable {
      // `second` refers to the first ask, which is there while `open`.
      if (ec || !state->open) return;
      state->started = true;
      asio::co_spawn(state->timer.get_executor(), second(),
                     asio::bind_cancellation_slot(
                         state->cancel.slot(), [state](std::exception_ptr e, T value) {
                           state->finished = true;
                           if (!e) state->value.emplace(std::move(value));
                           if (!e && state->open) {
                             if (auto first = state->first.lock()) {
                               boost::system::error_code ignored;
                               first->close(ignored);
                             }
                           }
                           state->timer.cancel();  // wakes second_answer
                         }));
    });
  }
  Hedge(const Hedge&) = delete;
  Hedge& operator=(const Hedge&) = delete;
  ~Hedge() {
    state_->open = false;
    state_->timer.cancel();
    if (state_->started && !state_->finished)
      state_->cancel.emit(asio::cancellation_type::terminal);
  }

  // The socket the first ask waits on now: closed when the second answers.
  void watch(const std::shared_ptr<tcp::socket>& socket) { state_->first = socket; }

  // After the first ask failed: the second's answer once it is in; none when
  // it failed or was never asked (it is not asked after this).
  awaitable<std::optional<T>> second_answer() {
    state_->open = false;
    if (!state_->started) {
      state_->timer.cancel();
      co_return std::nullopt;
    }
    // The caller may have been cancelled already: the first ask's failure
    // may be that.
    for (;;) {
      asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      if (state_->finished) break;
      boost::system::error_code ec;
      state_->timer.expires_at(asio::steady_timer::time_point::max());
      co_await state_->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return std::move(state_->value);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    // Counts down to the second ask, then wakes second_answer.
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    std::weak_ptr<tcp::socket> first;
    std::optional<T> value;
    bool open = true, started = false, finished = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velkor::miners
