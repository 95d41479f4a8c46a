// A small coroutine Redis client: RESP2 over one lazily opened TCP connection,
// with hiredis doing the encoding and parsing. A client belongs to one
// executor (an io_context run by one thread, or a strand) and must be called
// from it only. Concurrent callers queue in arrival order; the requests that
// queued while one write was out go together in the next write, and each
// caller gets its own replies. The client must outlive its calls.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/asio.h"

namespace velkor::live {

// Either Redis is unreachable or misbehaving (from_server() false: the text
// names host:port and the cause), or the server answered with an error reply
// (from_server() true: the text is the server's own).
class RedisError : public std::runtime_error {
 public:
  explicit RedisError(const std::string& what, bool from_server = false)
      : std::runtime_error(what), from_server_(from_server) {}
  bool from_server() const { return from_server_; }

 private:
  bool from_server_;
};

// One RESP2 reply. Strings are binary-safe. The as_* accessors throw
// RedisError when the reply is of another kind; on an error reply they throw
// the server's text.
class Reply {
 public:
  enum class Kind { nil, integer, status, string, error, array };

  Reply() = default;  // nil
  static Reply integer(long long value);
  static Reply status(std::string text);
  static Reply string(std::string bytes);
  static Reply error(std::string text);
  static Reply array(std::vector<Reply> items);

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::nil; }
  bool is_error() const { return kind_ == Kind::error; }
  long long as_int() const;
  // A bulk string or a status ("OK", "QUEUED").
  const std::string& as_string() const;
  const std::vector<Reply>& as_array() const;
  // The bulk string or status moved out (a farm's records need not be copied
  // again); the reply holds an empty text afterwards.
  std::string take_string();
  std::vector<Reply>& as_array();
  // The server's text of an error reply.
  const std::string& error_text() const;

 private:
  [[noreturn]] void wrong_kind(const char* wanted) const;

  Kind kind_ = Kind::nil;
  long long integer_ = 0;
  std::string text_;
  std::vector<Reply> items_;
};

const char* kind_name(Reply::Kind kind);

class RedisClient {
 public:
  using Command = std::vector<std::string>;

  // Throws std::invalid_argument for an empty host, port 0, a negative db or a
  // non-positive timeout. Nothing is connected until the first request.
  RedisClient(asio::any_io_executor executor, std::string host, std::uint16_t port, int db = 0,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The server named by VELKOR_REDIS_HOST / VELKOR_REDIS_PORT.
  static RedisClient from_env(asio::any_io_executor executor, int db = 0,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // One command and its reply; an error reply is thrown as RedisError. When
  // the connection fails or the time limit passes, the connection is dropped,
  // every request of that write fails, and the next request reconnects. A
  // failed request is never retried: the server may have applied it. A caller
  // cancelled before its request went out ends at once and sends nothing.
  // The caller whose request opened the write that is out ends with that
  // write (at most the time limit), cancelled: the write is the others' too.
  awaitable<Reply> command(Command args);
  // The commands in one write, then their replies in order. Every reply is
  // read before the first error reply (if any) is thrown, so the connection
  // stays in step; errors nested in an EXEC array stay in the array.
  awaitable<std::vector<Reply>> pipeline(std::vector<Command> commands);
  // The commands as one MULTI ... EXEC in one write; their replies in order.
  // A transaction the server did not apply, or a command in it that failed,
  // is thrown as RedisError (the server applies the rest around a failed one).
  awaitable<std::vector<Reply>> transaction(std::vector<Command> commands);
  // Drops the connection; the next request reconnects.
  void close();

  // "host:port", as error texts name the server.
  std::string address() const;
  int db() const { return db_; }

 private:
  class Parser;
  struct Request;
  using Buffers = std::vector<asio::const_buffer>;

  struct Outcome {
    std::vector<Reply> replies;
    std::exception_ptr error;
  };

  // Sends the requests at the head of the queue in one write and hands each
  // its replies or the failure.
  awaitable<void> write_batch();
  void wake_next();
  awaitable<Outcome> transact(const Buffers& wire, std::size_t count);
  awaitable<void> connect();
  awaitable<std::vector<Reply>> exchange(const Buffers& wire, std::size_t count);
  RedisError unavailable(const std::string& cause) const;

  asio::any_io_executor executor_;
  std::string host_;
  std::uint16_t port_;
  int db_;
  std::chrono::milliseconds timeout_;
  tcp::socket socket_;
  std::unique_ptr<Parser> parser_;
  std::vector<char> read_buffer_;
  // Requests not yet written, in arrival order.
  std::deque<std::shared_ptr<Request>> queue_;
  // A write is out: the connection is taken.
  bool writing_ = false;
};

}  // namespace velkor::live
