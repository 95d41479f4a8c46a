/*
 * Serves Socket.IO clients over HTTP long polling and WebSocket, with an upgrade from the first to
 * the second. Incoming packets from either transport go through on_packet and, for messages,
 * on_socketio; outgoing ones are put in the session's outbox, which a poll or the WebSocket write
 * loop empties. The notify timer wakes whichever of them is waiting. A ping loop runs for each
 * session and closes it when no pong arrives. Events are relayed to the clients that have
 * completed the namespace CONNECT, and close_session is the common end of a session.
 */
#include "socketio/server.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "log/logger.h"

namespace velkor::socketio {

using WsStream = websocket::stream<beast::tcp_stream>;

struct Session {
  explicit Session(const asio::any_io_executor& ex) : notify(ex), ping_timer(ex) {}

  // The Engine.IO id and the key in sessions_. The client sees a different id, socket_sid, for the
  // namespace.
  std::string sid;
  std::string remote;      // the client's address
  bool websocket = false;  // the transport in use
  bool upgrading = false;  // a WebSocket probe is under way
  bool noop_due = false;   // the pending poll must end with a noop
  bool closed = false;
  // True while a poll is waiting for packets; a second poll in that time ends the session.
  bool get_active = false;
  // Set by ping_loop before each ping and cleared when a "3" arrives.
  bool pong_awaited = false;
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;  // the packets' sizes added up
  asio::steady_timer notify;  // cancelled whenever the session's state changes
  // Serves in turn for the interval before a ping and for the wait for its pong.
  asio::steady_timer ping_timer;
  // Null while the session is polling; set before the write and read loops start.
  std::unique_ptr<WsStream> ws;

  // Socket.IO state of the main namespace.
  bool connected = false;
  // Set when the CONNECT auth carried the log token; needed to relay "logs" events.
  bool trusted = false;
  bool listens = true;  // false for clients that only send (the agent's log forwarders)
  // Keeps a repeated CONNECT from starting a second check while one is running.
  bool authorizing = false;
  std::string socket_sid;
  std::size_t dropped = 0;

  void wake() { notify.cancel(); }
};

namespace {

// Queues a packet for the client. The queue is bounded by bytes, not
// packets: a burst of many small lines fits whole for a client that keeps
// up, while a client that stops reading loses the oldest messages once its
// queue holds `limit` bytes. Control packets (pings, noops) always stay.
void enqueue(Session& s, std::string packet, std::size_t limit) {
  if (s.closed) return;
  // With a limit of 10 and a queue of "2", "4aaaa" and "4bb" (9 bytes), a new 4-byte packet would
  // make 13. "4aaaa" is dropped, and the queue ends at 8 bytes. The search goes on from the erased
  // place because everything before it is a control packet. When no message is left to drop, the
  // new packet is queued even above the limit.
  auto it = s.outbox.begin();
  while (s.outbox_bytes + packet.size() > limit) {
    it = std::find_if(it, s.outbox.end(),
                      [](const std::string& p) { return !p.empty() && p[0] == '4'; });
    if (it == s.outbox.end()) break;
    s.outbox_bytes -= it->size();
    it = s.outbox.erase(it);
    ++s.dropped;
  }
  s.outbox_bytes += packet.size();
  s.outbox.push_back(std::move(packet));
  s.wake();
}

// The queue must not be empty. The size is taken from the moved-out string, since the one in the
// queue no longer holds the text.
std::string take_front(Session& s) {
  std::string packet = std::move(s.outbox.front());
  s.outbox.pop_front();
  s.outbox_bytes -= packet.size();
  return packet;
}

bool token_matches(const nlohmann::json& auth, const std::string& token) {
  // An empty configured token matches nothing, so without a token no client becomes trusted.
  if (token.empty() || !auth.is_object()) return false;
  auto it = auth.find("token");
  if (it == auth.end() || !it->is_string()) return false;
  const auto& given = it->get_ref<const std::string&>();
  // CRYPTO_memcmp needs equal lengths, and its running time does not depend on where the bytes
  // differ.
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string query_value(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

}  // namespace

Server::Server(asio::any_io_executor executor, log::Logger& logger, std::string log_token,
               ServerOptions options)
    : executor_(std::move(executor)),
      logger_(logger),
      log_token_(std::move(log_token)),
      options_(options) {}

Server::~Server() = default;

// The HTTP status is 400 for every code; the Engine.IO code travels in the JSON body.
web::Response Server::error_answer(int code, const std::string& message) {
  return web::Response::json(nlohmann::json{{"code", code}, {"message", message}}, 400);
}

std::shared_ptr<Session> Server::create_session(bool ws, const std::string& remote) {
  auto s = std::make_shared<Session>(executor_);
  s->remote = remote;
  do {
    s->sid = env::random_hex(10);
  } while (sessions_.count(s->sid));
  s->websocket = ws;
  sessions_.emplace(s->sid, s);
  // The ping loop also removes abandoned polling sessions: with an interval of 25 s and a timeout
  // of 20 s, a client that never answers is closed after 45 s. It holds a shared pointer, so the
  // session outlives its entry in sessions_.
  asio::co_spawn(executor_, ping_loop(s), asio::detached);
  return s;
}

// Only a polling session is offered the upgrade; one that began on a WebSocket gets an empty list.
std::string Server::open_packet(const Session& s) const {
  nlohmann::json open = {
      {"sid", s.sid},
      {"upgrades", s.websocket ? nlohmann::json::array() : nlohmann::json::array({"websocket"})},
      {"pingInterval", options_.ping_interval.count()},
      {"pingTimeout", options_.ping_timeout.count()},
      {"maxPayload", options_.max_payload}};
  return "0" + open.dump();
}

awaitable<web::Response> Server::handle_polling(web::Request& request) {
  const auto& q = request.query;
  if (query_value(q, "EIO") != "4") co_return error_answer(5, "Unsupported protocol version");
  std::string transport = query_value(q, "transport");
  if (transport != "polling" && transport != "websocket")
    co_return error_answer(0, "Transport unknown");
  if (transport == "websocket") co_return error_answer(3, "Bad request");

  auto sid_it = q.find("sid");
  if (sid_it == q.end()) {
    if (request.method() != http::verb::get) co_return error_answer(2, "Bad handshake method");
    if (sessions_.size() >= options_.max_sessions) co_return error_answer(4, "Forbidden");
    auto s = create_session(false, request.remote);
    co_return web::Response::text(open_packet(*s), 200, "text/plain; charset=UTF-8");
  }
  auto found = sessions_.find(sid_it->second);
  if (found == sessions_.end()) co_return error_answer(1, "Session ID unknown");
  auto s = found->second;
  if (s->websocket) co_return error_answer(3, "Bad request");

  if (request.method() == http::verb::post) {
    std::string_view body(request.raw.body());
    // One POST may carry several packets joined by the separator byte. They are handled in order,
    // and the rest is ignored once one of them closes the session.
    while (!s->closed) {
      auto sep = body.find('\x1e');
      on_packet(s, body.substr(0, sep));
      if (sep == std::string_view::npos) break;
      body.remove_prefix(sep + 1);
    }
    co_return web::Response::text("ok", 200, "text/html");
  }
  if (request.method() != http::verb::get) co_return error_answer(3, "Bad request");

  if (s->get_active) {
    // Two polls at once: the client is broken, end its session.
    close_session(s);
    co_return error_answer(3, "Bad request");
  }
  s->get_active = true;
  // The state is checked again after each wake, because the timer is cancelled for many reasons.
  // Cancelling has no effect when nobody waits, so the check must also come before the first wait.
  while (!s->closed && s->outbox.empty() && !s->noop_due && !s->websocket) {
    s->notify.expires_at(asio::steady_timer::time_point::max());
    beast::error_code ec;
    co_await s->notify.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  s->get_active = false;
  std::string body;
  // The outbox is left untouched here: after an upgrade its packets belong to the WebSocket write
  // loop, and without one the next poll takes them.
  if (s->noop_due || s->websocket) {
    s->noop_due = false;
    body = "6";
  } else {
    for (auto& p : s->outbox) {
      if (!body.empty()) body += '\x1e';
      body += p;
    }
    s->outbox.clear();
    s->outbox_bytes = 0;
    // A closed session ends the answer with the close packet "1". The literal is split because
    // "\x1e1" would be read as one longer hex escape.
    if (s->closed)
      body += body.empty() ? "1"
                           : "\x1e"
                             "1";
  }
  co_return web::Response::text(std::move(body), 200, "text/plain; charset=UTF-8");
}

awaitable<void> Server::handle_websocket(beast::tcp_stream stream, web::RawRequest request,
                                         std::map<std::string, std::string> query,
                                         std::string remote) {
  // Before the handshake the connection is still plain HTTP, so a refusal is written by hand as a
  // normal response. A failed write is ignored, as the connection ends here anyway.
  auto reject = [&](int code, const std::string& message) -> awaitable<void> {
    web::Response r = error_answer(code, message);
    http::response<http::string_body> res{http::status::bad_request, request.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::access_control_allow_origin, "*");
    res.body() = r.body;
    res.prepare_payload();
    res.keep_alive(false);
    beast::error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  };
  if (query_value(query, "EIO") != "4")
    co_return co_await reject(5, "Unsupported protocol version");
  if (query_value(query, "transport") != "websocket")
    co_return co_await reject(0, "Transport unknown");

  std::shared_ptr<Session> upgrade_of;
  // With a sid the request upgrades a polling session. It adds no session, so the session limit
  // applies only to the other branch.
  if (auto it = query.find("sid"); it != query.end()) {
    auto found = sessions_.find(it->second);
    if (found == sessions_.end()) co_return co_await reject(1, "Session ID unknown");
    upgrade_of = found->second;
    if (upgrade_of->websocket || upgrade_of->upgrading || upgrade_of->closed)
      co_return co_await reject(3, "Bad request");
  } else if (sessions_.size() >= options_.max_sessions) {
    co_return co_await reject(4, "Forbidden");
  }

  // The TCP stream's own timer must be off before the WebSocket layer takes over the timeouts.
  stream.expires_never();
  auto ws = std::make_unique<WsStream>(std::move(stream));
  ws->read_message_max(options_.max_payload);
  websocket::stream_base::timeout opts{};
  opts.handshake_timeout = std::chrono::seconds(10);
  opts.idle_timeout = websocket::stream_base::none();  // Engine.IO pings watch the link
  opts.keep_alive_pings = false;
  ws->set_option(opts);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "velkor-agent"); }));
  ws->text(true);
  try {
    co_await ws->async_accept(request, use_awaitable);
  } catch (const std::exception&) {
    co_return;
  }

  std::shared_ptr<Session> s;
  if (!upgrade_of) {
    s = create_session(true, remote);
    s->ws = std::move(ws);
    try {
      // Written directly, before the write loop starts, so the open packet comes first and no two
      // writes overlap. Pings that fall due meanwhile wait in the outbox.
      co_await s->ws->async_write(asio::buffer(open_packet(*s)), use_awaitable);
    } catch (const std::exception&) {
      close_session(s);
      co_return;
    }
  } else {
    // The probe: "2probe" -> "3probe", the pending poll ends with a noop, and
    // the client's "5" switches the session over to this WebSocket.
    s = upgrade_of;
    // The session may have changed while the handshake was awaited: closed, or claimed by another
    // upgrade that passed the first check too.
    if (s->closed || s->websocket || s->upgrading) co_return;
    s->upgrading = true;
    // If the client stalls in the probe, closing its socket makes the pending read throw, and the
    // session stays on polling.
    asio::steady_timer deadline(executor_);
    deadline.expires_after(options_.upgrade_timeout);
    WsStream* probe = ws.get();
    deadline.async_wait([probe](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(*probe).socket().close(ec);
    });
    bool upgraded = false;
    try {
      beast::flat_buffer buffer;
      co_await ws->async_read(buffer, use_awaitable);
      if (beast::buffers_to_string(buffer.data()) == "2probe" && !s->closed) {
        co_await ws->async_write(asio::buffer(std::string("3probe")), use_awaitable);
        s->noop_due = true;
        s->wake();
        for (;;) {
          buffer.clear();
          co_await ws->async_read(buffer, use_awaitable);
          std::string packet = beast::buffers_to_string(buffer.data());
          if (packet == "5") {
            upgraded = !s->closed;
            break;
          }
          // A noop or a repeated probe is skipped without an answer; any other packet abandons the
          // upgrade.
          if (packet != "6" && packet != "2probe") break;
        }
      }
    } catch (const std::exception&) {
    }
    deadline.cancel();
    s->upgrading = false;
    if (!upgraded) co_return;
    // The stream is stored before the flag is set, because the code that sees websocket as true
    // relies on ws. The wake then ends a poll that is still waiting, with a noop.
    s->ws = std::move(ws);
    s->websocket = true;
    s->wake();
  }
  // Reading and writing run side by side, so a client that sends nothing still gets its packets.
  // The handler itself lasts as long as the read loop.
  asio::co_spawn(executor_, ws_write_loop(s), asio::detached);
  co_await ws_read_loop(s);
}

awaitable<void> Server::ws_read_loop(std::shared_ptr<Session> s) {
  beast::flat_buffer buffer;
  try {
    while (!s->closed) {
      buffer.clear();
      co_await s->ws->async_read(buffer, use_awaitable);
      if (!s->ws->got_text()) continue;  // binary attachments are not used here
      std::string packet = beast::buffers_to_string(buffer.data());
      on_packet(s, packet);
    }
  } catch (const std::exception&) {
  }
  // Reached after a read error as well as a normal end; if the session is already closed, the call
  // does nothing.
  close_session(s);
}

awaitable<void> Server::ws_write_loop(std::shared_ptr<Session> s) {
  while (!s->closed) {
    if (s->outbox.empty()) {
      s->notify.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ec;
      co_await s->notify.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // The packet is kept in a local string because the write only refers to its bytes, while
    // enqueue may change the outbox during the wait.
    std::string packet = take_front(*s);
    beast::error_code ec;
    co_await s->ws->async_write(asio::buffer(packet), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      close_session(s);
      break;
    }
  }
}

awaitable<void> Server::ping_loop(std::shared_ptr<Session> s) {
  beast::error_code ec;
  while (!s->closed) {
    s->ping_timer.expires_after(options_.ping_interval);
    co_await s->ping_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (s->closed) break;
    s->pong_awaited = true;
    enqueue(*s, "2", options_.send_queue_bytes);
    s->ping_timer.expires_after(options_.ping_timeout);
    // Ends early when a pong cancels the timer. The flag, not the error code, tells a pong from a
    // timeout, and after a pong the loop starts a new full interval.
    co_await s->ping_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (s->closed) break;
    if (s->pong_awaited) {
      close_session(s);
      break;
    }
  }
}

void Server::on_packet(const std::shared_ptr<Session>& s, std::string_view packet) {
  if (packet.empty() || s->closed) return;
  switch (packet[0]) {
    case '1':
      close_session(s);
      break;
    case '2':  // a client ping (older clients): answer it
      // Text after the "2" is sent back, so "2probe" is answered with "3probe".
      enqueue(*s, "3" + std::string(packet.substr(1)), options_.send_queue_bytes);
      break;
    case '3':
      s->pong_awaited = false;
      s->ping_timer.cancel();  // the next ping is due a full interval after this pong
      break;
    case '4':
      on_socketio(s, packet.substr(1));
      break;
    case '6':
    case 'b':  // base64 binary over polling: not used by this endpoint
      break;
    default:
      close_session(s);
      break;
  }
}

// Takes the packet without its leading "4" and splits it into type, namespace, ack id and data.
// For example, 2/x,17["a"] gives type 2, namespace "/x", ack id "17" and data ["a"]. With no
// namespace given, "/" is assumed.
void Server::on_socketio(const std::shared_ptr<Session>& s, std::string_view packet) {
  if (packet.empty()) return close_session(s);
  char type = packet[0];
  std::size_t i = 1;
  if (type == '5' || type == '6') return;  // binary packets carry attachments we do not use
  std::string nsp = "/";
  if (i < packet.size() && packet[i] == '/') {
    auto comma = packet.find(',', i);
    nsp = std::string(
        packet.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    // With no comma the namespace runs to the end, so "1/x" leaves the ack id and data empty.
    i = comma == std::string_view::npos ? packet.size() : comma + 1;
  }
  std::size_t id_start = i;
  while (i < packet.size() && packet[i] >= '0' && packet[i] <= '9') ++i;
  std::string ack_id(packet.substr(id_start, i - id_start));
  std::string_view data = packet.substr(i);

  switch (type) {
    case '0': {  // CONNECT
      if (nsp != "/") {
        enqueue(*s, "44" + nsp + R"(,{"message":"Invalid namespace"})", options_.send_queue_bytes);
        return;
      }
      // Parsing without exceptions returns a discarded value for bad JSON. Missing auth counts as
      // null and is allowed; anything but null or an object closes the session.
      nlohmann::json auth =
          data.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(data, nullptr, false);
      if (auth.is_discarded() || !(auth.is_null() || auth.is_object())) return close_session(s);
      if (s->authorizing) return;
      s->trusted = token_matches(auth, log_token_);
      // Only a JSON true makes a sending-only client; any other value, of
      // any kind, leaves it listening.
      auto relay_only = auth.is_object() ? auth.find("relay_only") : auth.end();
      s->listens = !(relay_only != auth.end() && *relay_only == true);
      // The log token is enough by itself. Other clients go through the authorize callback, or are
      // accepted directly when none is set.
      if (s->trusted || !options_.authorize) return accept_connect(s);
      s->authorizing = true;
      asio::co_spawn(executor_, authorize_connect(s, std::move(auth)), asio::detached);
      return;
    }
    case '1':  // DISCONNECT
      if (nsp == "/" && s->connected) {
        s->connected = false;
        // Only the namespace is left: the Engine.IO session stays open, and the client may send
        // CONNECT again.
        std::erase(connected_, s);
        logger_.info("Клиент отключился");
      }
      return;
    case '2': {  // EVENT
      if (nsp != "/" || !s->connected) return;
      auto args = nlohmann::json::parse(data, nullptr, false);
      if (args.is_discarded() || !args.is_array() || args.empty() || !args[0].is_string())
        return close_session(s);
      const auto& name = args[0].get_ref<const std::string&>();
      // The packet is rebuilt without the ack id, so only the sender gets an acknowledgement. For
      // 4217["test"] the listeners receive 42["test"] and the sender is answered with 4317[]. A
      // listening sender gets its own event back too.
      if (name == "test" || (name == "logs" && s->trusted)) broadcast("42" + std::string(data));
      if (!ack_id.empty()) enqueue(*s, "43" + ack_id + "[]", options_.send_queue_bytes);
      return;
    }
    case '3':  // ACK from the client: nothing was asked of it
      return;
    default:
      return close_session(s);
  }
}

awaitable<void> Server::authorize_connect(std::shared_ptr<Session> s, nlohmann::json auth) {
  bool allowed = false;
  try {
    // An exception from the callback leaves allowed false, so a failed check refuses the client.
    allowed = co_await options_.authorize(std::move(auth), s->remote);
  } catch (const std::exception& e) {
    logger_.error(std::string("Проверка подключения Socket.IO не удалась: ") + e.what());
  }
  s->authorizing = false;
  // The session may have closed while the check was running, and connecting it now would put a
  // dead session into connected_.
  if (s->closed) co_return;
  if (allowed) {
    accept_connect(s);
  } else {
    enqueue(*s, R"(44{"message":"Требуется авторизация"})", options_.send_queue_bytes);
  }
}

// A repeated CONNECT gets the same socket_sid again and adds no second entry to connected_, so
// broadcasts are not doubled.
void Server::accept_connect(const std::shared_ptr<Session>& s) {
  if (!s->connected) {
    s->connected = true;
    s->socket_sid = env::random_hex(10);
    connected_.push_back(s);
  }
  enqueue(*s, "40" + nlohmann::json{{"sid", s->socket_sid}}.dump(), options_.send_queue_bytes);
}

void Server::broadcast(const std::string& packet) {
  // enqueue only queues and wakes; it does not close sessions, so connected_ cannot change during
  // this loop.
  for (auto& s : connected_)
    if (s->listens) enqueue(*s, packet, options_.send_queue_bytes);
}

// May be called repeatedly: the flag lets only the first call through. It is set before the wakes
// so that the loops see it and stop. Closing the socket makes a pending WebSocket read fail, while
// a waiting poll returns with the close packet. Callers hold their own shared pointer, so erasing
// the map entry does not destroy the session under them.
void Server::close_session(const std::shared_ptr<Session>& s) {
  if (s->closed) return;
  s->closed = true;
  s->wake();
  s->ping_timer.cancel();
  if (s->ws) {
    beast::error_code ec;
    beast::get_lowest_layer(*s->ws).socket().close(ec);
  }
  sessions_.erase(s->sid);
  if (s->connected) {
    s->connected = false;
    std::erase(connected_, s);
    logger_.info("Клиент отключился");
  }
}

}  // namespace velkor::socketio
