#include "live/redis_client.h"

#include <hiredis/hiredis.h>

#include <optional>
#include <utility>
#include <variant>

#include "core/env.h"

namespace velkor::live {

using namespace asio::experimental::awaitable_operators;

// ---------------------------------------------------------------- Reply

Reply Reply::integer(long long value) {
  // Each factory sets the kind and the one field that goes with it. The other fields keep their
  // defaults, which is why the accessors check kind_ before handing one out.
  Reply r;
  r.kind_ = Kind::integer;
  r.integer_ = value;
  return r;
}

Reply Reply::status(std::string text) {
  Reply r;
  r.kind_ = Kind::status;
  r.text_ = std::move(text);
  return r;
}

Reply Reply::string(std::string bytes) {
  Reply r;
  r.kind_ = Kind::string;
  r.text_ = std::move(bytes);
  return r;
}

Reply Reply::error(std::string text) {
  Reply r;
  r.kind_ = Kind::error;
  r.text_ = std::move(text);
  return r;
}

Reply Reply::array(std::vector<Reply> items) {
  Reply r;
  r.kind_ = Kind::array;
  r.items_ = std::move(items);
  return r;
}

long long Reply::as_int() const {
  if (kind_ != Kind::integer) wrong_kind("an integer");
  return integer_;
}

// Throws on nil as well, so a caller reading a value that may be absent checks is_nil() first.
const std::string& Reply::as_string() const {
  if (kind_ != Kind::string && kind_ != Kind::status) wrong_kind("a string");
  return text_;
}

const std::vector<Reply>& Reply::as_array() const {
  if (kind_ != Kind::array) wrong_kind("an array");
  return items_;
}

std::string Reply::take_string() {
  if (kind_ != Kind::string && kind_ != Kind::status) wrong_kind("a string");
  return std::move(text_);
}

std::vector<Reply>& Reply::as_array() {
  if (kind_ != Kind::array) wrong_kind("an array");
  return items_;
}

const std::string& Reply::error_text() const {
  if (kind_ != Kind::error) wrong_kind("an error");
  return text_;
}

// An error reply read as another kind surfaces as the server's own text with from_server() true.
// Other mismatches name both kinds: as_int() on a nil gives "Redis reply is nil, expected an
// integer".
void Reply::wrong_kind(const char* wanted) const {
  if (kind_ == Kind::error) throw RedisError(text_, true);
  throw RedisError(std::string("Redis reply is ") + kind_name(kind_) + ", expected " + wanted);
}

const char* kind_name(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::nil:
      return "nil";
    case Reply::Kind::integer:
      return "an integer";
    case Reply::Kind::status:
      return "a status";
    case Reply::Kind::string:
      return "a bulk string";
    case Reply::Kind::error:
      return "an error";
    case Reply::Kind::array:
      return "an array";
  }
  return "unknown";
}

// ---------------------------------------------------------------- Parser

// hiredis' reader: bytes in, redisReply trees out, converted to Reply at once
// so no hiredis object outlives a call.
class RedisClient::Parser {
 public:
  Parser() { reset(); }
  ~Parser() { redisReaderFree(reader_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // A new connection starts with an empty reader: nothing half-read from the
  // previous one may leak into it.
  void reset() {
    // Null on the constructor's call, which has no reader to free yet.
    if (reader_ != nullptr) redisReaderFree(reader_);
    reader_ = redisReaderCreate();
    if (reader_ == nullptr) throw std::bad_alloc();
  }

  void feed(const char* data, std::size_t size) {
    if (redisReaderFeed(reader_, data, size) != REDIS_OK) fail();
  }

  // Hands out the next complete reply, or nothing while the bytes fed so far end in the middle of
  // one; the reader keeps that part for the following feed(). hiredis reports OK in both cases and
  // only the null pointer tells them apart. A Redis nil is a real reply object here.
  std::optional<Reply> next() {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) fail();
    if (raw == nullptr) return std::nullopt;
    // Frees the whole tree, nested elements included, even if convert() throws while copying.
    std::unique_ptr<redisReply, void (*)(void*)> owned(static_cast<redisReply*>(raw),
                                                       freeReplyObject);
    return convert(*owned);
  }

 private:
  [[noreturn]] void fail() const {
    throw std::runtime_error(std::string("malformed reply (") + reader_->errstr + ")");
  }

  static Reply convert(const redisReply& r) {
    switch (r.type) {
      case REDIS_REPLY_STRING:
        return Reply::string(std::string(r.str, r.len));
      case REDIS_REPLY_STATUS:
        return Reply::status(std::string(r.str, r.len));
      case REDIS_REPLY_ERROR:
        return Reply::error(std::string(r.str, r.len));
      case REDIS_REPLY_INTEGER:
        return Reply::integer(r.integer);
      case REDIS_REPLY_ARRAY: {
        std::vector<Reply> items;
        items.reserve(r.elements);
        for (std::size_t i = 0; i < r.elements; ++i) items.push_back(convert(*r.element[i]));
        return Reply::array(std::move(items));
      }
      // Nil lands here, and so does any type without a case above.
      default:
        return Reply();
    }
  }

  redisReader* reader_ = nullptr;
};

// ---------------------------------------------------------------- RedisClient

namespace {

// Joins the commands into one buffer of RESP arrays: {"GET", "a"} becomes *2, $3, GET, $1, a, each
// ended by CRLF. The explicit lengths let an argument carry spaces, line breaks or zero bytes
// unchanged.
std::string encode(const std::vector<RedisClient::Command>& commands) {
  std::string wire;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& command : commands) {
    if (command.empty()) throw std::invalid_argument("Redis command is empty");
    argv.clear();
    lengths.clear();
    for (const auto& arg : command) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    char* out = nullptr;
    int size =
        redisFormatCommandArgv(&out, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (size < 0) throw std::bad_alloc();
    // hiredis allocated the buffer; the guard frees it even if append() throws.
    std::unique_ptr<char, void (*)(char*)> owned(out, redisFreeCommand);
    wire.append(out, static_cast<std::size_t>(size));
  }
  return wire;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by the server";
  return ec.message();
}

// A write takes the queued requests up to this many bytes (a larger first
// request goes alone): a wide collector window's records go out in a few
// writes, not in one that holds all of their replies at once.
constexpr std::size_t kBatchBytes = 1 << 20;

}  // namespace

RedisClient::RedisClient(asio::any_io_executor executor, std::string host, std::uint16_t port,
                         int db, std::chrono::milliseconds timeout)
    : executor_(executor),
      host_(std::move(host)),
      port_(port),
      db_(db),
      timeout_(timeout),
      socket_(executor),
      parser_(std::make_unique<Parser>()),
      read_buffer_(16 * 1024) {
  if (host_.empty()) throw std::invalid_argument("Redis host is empty");
  if (port_ == 0) throw std::invalid_argument("Redis port must not be 0");
  if (db_ < 0)
    throw std::invalid_argument("Redis database must not be negative: " + std::to_string(db_));
  if (timeout_.count() <= 0) throw std::invalid_argument("Redis time limit must be positive");
}

RedisClient RedisClient::from_env(asio::any_io_executor executor, int db,
                                  std::chrono::milliseconds timeout) {
  return RedisClient(executor, env::redis_host(), env::redis_port(), db, timeout);
}

// Defined here because deleting through unique_ptr<Parser> needs the complete class, which the
// header only declares.
RedisClient::~RedisClient() = default;

std::string RedisClient::address() const {
  return host_ + ":" + std::to_string(port_);
}

RedisError RedisClient::unavailable(const std::string& cause) const {
  return RedisError("Redis " + address() + " unavailable: " + cause);
}

void RedisClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

awaitable<Reply> RedisClient::command(Command args) {
  std::vector<Command> one;
  one.push_back(std::move(args));
  std::vector<Reply> replies = co_await pipeline(std::move(one));
  co_return std::move(replies.front());
}

awaitable<std::vector<Reply>> RedisClient::transaction(std::vector<Command> commands) {
  // Taken before MULTI and EXEC are added, to be compared with the size of EXEC's array. Two
  // commands go out as four and bring back OK, QUEUED, QUEUED and an array of two; only that array
  // is returned.
  const std::size_t count = commands.size();
  commands.insert(commands.begin(), Command{"MULTI"});
  commands.push_back(Command{"EXEC"});
  std::vector<Reply> replies = co_await pipeline(std::move(commands));
  const Reply& applied = replies.back();
  if (applied.is_nil()) throw RedisError("Redis did not apply the transaction");
  std::vector<Reply> results = applied.as_array();
  if (results.size() != count)
    throw RedisError("EXEC answered " + std::to_string(results.size()) + " replies for " +
                     std::to_string(count) + " commands");
  // pipeline() looks at top-level replies only, so errors inside EXEC's array are found here. A
  // command refused while being queued has already been thrown there.
  for (const Reply& reply : results)
    if (reply.is_error()) throw RedisError(reply.error_text(), true);
  co_return results;
}

struct RedisClient::Request {
  Request(std::string wire, std::size_t count) : wire(std::move(wire)), count(count) {}
  // Rings a caller that waits; one that does not yet wait looks for itself.
  void ring() {
    if (wake) wake->try_send(boost::system::error_code{});
  }
  std::string wire;
  std::size_t count;
  bool taken = false;  // part of a write
  bool done = false;
  std::vector<Reply> replies;
  std::optional<RedisError> failure;
  // Rung when the replies are in, or when the connection is free to write.
  // Made only once the caller has to wait: a request that finds the
  // connection free, the usual case, needs none.
  std::optional<asio::experimental::channel<void(boost::system::error_code)>> wake;
};

awaitable<std::vector<Reply>> RedisClient::pipeline(std::vector<Command> commands) {
  if (commands.empty()) co_return std::vector<Reply>{};
  auto request = std::make_shared<Request>(encode(commands), commands.size());
  std::vector<Command>().swap(commands);  // the encoded form is what goes out
  queue_.push_back(request);
  try {
    while (!request->done) {
      if (!writing_) {
        // The write serves every request in it: a cancellation of this caller
        // must not cut the others short, so it does not reach the write.
        auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable);
        co_await asio::co_spawn(executor_, write_batch(), unbound);
        continue;
      }
      if (!request->wake) request->wake.emplace(executor_, 1);
      boost::system::error_code ec;
      co_await request->wake->async_receive(asio::redirect_error(use_awaitable, ec));
      if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    }
  } catch (...) {
    // Cancelled, here or before the call. Not yet written, the request is
    // not sent at all; it may have been the one rung to write next.
    if (!request->taken) std::erase(queue_, request);
    wake_next();
    throw;
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (request->failure) throw *request->failure;
  for (const Reply& reply : request->replies)
    if (reply.is_error()) throw RedisError(reply.error_text(), true);
  co_return std::move(request->replies);
}

void RedisClient::wake_next() {
  if (!writing_ && !queue_.empty()) queue_.front()->ring();
}

awaitable<void> RedisClient::write_batch() {
  // Another caller's write may have started first.
  if (writing_) co_return;
  writing_ = true;
  // The connection is free again however the write ends.
  struct Release {
    RedisClient* client;
    ~Release() {
      client->writing_ = false;
      client->wake_next();
    }
  } release{this};

  std::vector<std::shared_ptr<Request>> batch;
  Buffers wire;
  std::size_t count = 0, bytes = 0;
  while (!queue_.empty() &&
         (batch.empty() || bytes + queue_.front()->wire.size() <= kBatchBytes)) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
    Request& request = *batch.back();
    request.taken = true;
    wire.push_back(asio::buffer(request.wire));
    count += request.count;
    bytes += request.wire.size();
  }
  if (batch.empty()) co_return;

  std::vector<Reply> replies;
  std::optional<RedisError> failure;
  asio::steady_timer timer(executor_, timeout_);
  // `||` waits for the first success, so transact reports its failure as a
  // value: thrown, it would only surface once the timer had run out. The
  // timer's wait, cancelled whenever the answer comes first, reports that
  // as a value too: an exception on every write cost more than the write.
  boost::system::error_code timer_ended;
  auto outcome = co_await (transact(wire, count) ||
                           timer.async_wait(asio::redirect_error(use_awaitable, timer_ended)));
  if (outcome.index() == 1) {
    failure = unavailable("no answer within " + std::to_string(timeout_.count()) + " ms");
  } else {
    Outcome& done = std::get<0>(outcome);
    try {
      if (done.error) std::rethrow_exception(done.error);
      replies = std::move(done.replies);
    } catch (const RedisError& e) {
      failure = e;
    } catch (const boost::system::system_error& e) {
      failure = unavailable(describe(e.code()));
    } catch (const std::runtime_error& e) {
      failure = unavailable(e.what());
    }
  }
  // Whatever was half sent or half read makes the connection useless.
  if (failure) close();
  auto next = replies.begin();
  for (auto& request : batch) {
    if (failure) {
      request->failure = failure;
    } else {
      auto end = next + static_cast<std::ptrdiff_t>(request->count);
      request->replies.assign(std::make_move_iterator(next), std::make_move_iterator(end));
      next = end;
    }
    std::string().swap(request->wire);
    request->done = true;
    request->ring();
  }
}

awaitable<RedisClient::Outcome> RedisClient::transact(const Buffers& wire, std::size_t count) {
  Outcome outcome;
  try {
    if (!socket_.is_open()) co_await connect();
    outcome.replies = co_await exchange(wire, count);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

awaitable<void> RedisClient::connect() {
  parser_->reset();
  tcp::resolver resolver(executor_);
  const std::string service = std::to_string(port_);
  auto endpoints = co_await resolver.async_resolve(host_, service, use_awaitable);
  tcp::socket socket(executor_);
  co_await asio::async_connect(socket, endpoints, use_awaitable);
  socket.set_option(tcp::no_delay(true));
  socket_ = std::move(socket);
  if (db_ == 0) co_return;

  std::vector<Command> select_db(1);
  select_db.front() = {"SELECT", std::to_string(db_)};
  const std::string select = encode(select_db);
  const Buffers wire{asio::buffer(select)};
  std::vector<Reply> reply = co_await exchange(wire, 1);
  if (reply.front().is_error())
    throw RedisError("Redis " + address() + ": SELECT " + std::to_string(db_) +
                         " failed: " + reply.front().error_text(),
                     true);
}

awaitable<std::vector<Reply>> RedisClient::exchange(const Buffers& wire, std::size_t count) {
  co_await asio::async_write(socket_, wire, use_awaitable);
  std::vector<Reply> replies;
  replies.reserve(count);
  while (replies.size() < count) {
    if (std::optional<Reply> reply = parser_->next()) {
      replies.push_back(std::move(*reply));
      continue;
    }
    std::size_t got = co_await socket_.async_read_some(asio::buffer(read_buffer_), use_awaitable);
    parser_->feed(read_buffer_.data(), got);
  }
  co_return replies;
}

}  // namespace velkor::live
