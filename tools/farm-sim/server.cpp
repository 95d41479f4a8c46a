// Listeners, connections, reboot timers and the control interface. All the
// Asio/Beast code of the simulator lives here, to keep compile time down.
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>
#include <memory>
#include <thread>
#include <unordered_map>

#include "farm.h"

namespace velkor::farmsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing it, so loops can tell a closed peer or a timeout from data.
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
using Strand = asio::strand<asio::io_context::executor_type>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Completion handler for the coroutines nobody awaits. A null pointer means a normal end; an
// exception is logged and ends just that coroutine, while the others carry on.
void report_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << "farm-sim: connection failed: " << x.what() << std::endl;
  }
}

// A cgminer request is complete once it parses (clients do not half-close).
bool rpc_request_complete(const std::string& text) {
  // The explicit length 5 keeps the NUL in the set, since a plain literal would end before it. A
  // request that ends in a NUL or a line break is then judged by its real last character.
  auto end = text.find_last_not_of(std::string(" \t\r\n\0", 5));
  if (end == std::string::npos) return false;
  auto begin = text.find_first_not_of(" \t\r\n");
  // The plain form has no end marker, so the first chunk with visible text counts as the whole
  // request.
  if (text[begin] != '{') return true;  // the plain "command|parameter" form
  // The range ends one past the last visible character. A JSON request cut short by the network,
  // such as {"command":"summ, doesn't parse, so the caller reads on.
  return json::accept(text.begin() + static_cast<long>(begin),
                      text.begin() + static_cast<long>(end) + 1);
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
  // 127 can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Waits until the peer goes away, answering nothing.
awaitable<void> hold(beast::tcp_stream& stream) {
  // No time limit applies from here on. The data read is thrown away; the read is there because
  // its error is how the close is noticed.
  stream.expires_never();
  char sink[512];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (ec) co_return;
  }
}

// Aborts the connection: with a zero linger time the close sends a reset.
void reset(beast::tcp_stream& stream) {
  error_code ignored;
  // The option has to be set while the socket is still open, because it decides what close does.
  stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.socket().close(ignored);
}

// One miner with its listeners. Its strand runs the accept loops, connections, timer and changes
// of this miner one at a time, so none of these fields needs a lock. Code on another strand must
// spawn onto this one to touch them.
struct Node {
  template <class... Args>
  Node(asio::io_context& io, Args&&... args)
      : strand(asio::make_strand(io)), miner(std::forward<Args>(args)...) {}
  Strand strand;
  Miner miner;
  // Shared because the accept loop keeps its own copy: close_ports can clear these slots while an
  // accept is still pending. An empty rpc means the miner is not listening.
  std::shared_ptr<tcp::acceptor> rpc, web;
  // Made on first use and shared by the reboot and the listen retry. Setting a new expiry cancels
  // the wait before it, whose handler then sees an error and does nothing.
  std::unique_ptr<asio::steady_timer> timer;
  // A coroutine carries the value it started with and compares after waiting. A difference means
  // the ports it belonged to are gone, even if new ones are open by now.
  std::uint64_t epoch = 0;  // changes whenever the ports close
};

// The parsed body of a control POST. An empty field means "leave as it is", which is why false,
// zero and Fault::kNone can still be asked for.
struct Change {
  std::optional<bool> online;
  std::optional<Fault> fault;
  std::optional<std::pair<int, int>> latency;
  std::optional<std::uint32_t> ip;
  std::optional<bool> write_api, overheat;
  std::optional<std::string> admin_password;
  std::optional<std::chrono::milliseconds> token_ttl;
};

struct Answer {
  unsigned status = 200;
  json body;
};

// Owns the miners and serves them. start() binds the listeners and queues their accept loops,
// which begin once the io_context runs. Miner state is used on each node's strand, while the
// address map and control sessions stay on the control strand; control requests cross over by
// spawning a coroutine on the node's strand and awaiting its result.
class Farm {
 public:
  Farm(asio::io_context& io, const Options& options)
      : io_(io), options_(options), control_strand_(asio::make_strand(io)) {
    nodes_.reserve(static_cast<std::size_t>(options.count));
    int stock_seen = 0;
    for (int i = 0; i < options.count; ++i) {
      // Deals the makes out in a circle: with the default list of five, miner 7 gets entry 2,
      // Braiins.
      Make make = options.mix[static_cast<std::size_t>(i) % options.mix.size()];
      const Model* model = &kS19jPro;
      if (make == Make::kWhatsminer) model = &kM30sPlus;
      if (make == Make::kAvalon) model = &kAvalon1246;
      // The counter moves only for stock miners, because the make is tested first. The first stock
      // miner is an S19j Pro, the second an S9, and so on in turn.
      if (make == Make::kStock && stock_seen++ % 2 == 1) model = &kS9;
      std::uint32_t ip = options.first + static_cast<std::uint32_t>(i);
      nodes_.push_back(std::make_unique<Node>(io, options.settings, i, make, *model, ip));
      nodes_.back()->miner.set_latency(options.latency);
      by_ip_[ip] = nodes_.back().get();
    }
  }

  // Before the loop runs: binds everything or says what failed.
  bool start(std::string& error) {
    // Stops at the first address that cannot be bound, so the farm comes up whole or not at all.
    for (auto& n : nodes_) {
      if (auto ec = open_ports(*n); ec) {
        error = "cannot listen on " + n->miner.ip_text() + ": " + ec.message();
        return false;
      }
    }
    control_ = std::make_unique<tcp::acceptor>(control_strand_);
    error_code ec;
    tcp::endpoint at(asio::ip::address_v4(options_.control_host), options_.control_port);
    control_->open(tcp::v4(), ec);
    // Lets a restarted simulator bind again while old connections on the port are still in
    // TIME_WAIT. Each later step runs only if the one before it worked, so ec holds the first
    // failure.
    if (!ec) control_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) control_->bind(at, ec);
    if (!ec) control_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "cannot listen on " + at.address().to_string() + ":" + std::to_string(at.port()) +
              " for control: " + ec.message();
      return false;
    }
    asio::co_spawn(control_strand_, control_accept(), report_failure);
    return true;
  }

  // Asks the socket, not the options, so that port 0 is reported as the port the system chose.
  // Valid only after start() has succeeded.
  tcp::endpoint control_endpoint() const { return control_->local_endpoint(); }

 private:
  // On the node's strand (or before the loop runs).
  error_code open_ports(Node& n) {
    auto ip = asio::ip::address_v4(n.miner.ip());
    auto open_one = [&](std::uint16_t port, std::shared_ptr<tcp::acceptor>& slot) {
      // The acceptor is kept local until it listens and only then moved into the slot, so a failed
      // attempt leaves the slot as it was.
      auto acceptor = std::make_shared<tcp::acceptor>(n.strand);
      error_code ec;
      acceptor->open(tcp::v4(), ec);
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(tcp::endpoint(ip, port), ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) slot = std::move(acceptor);
      return ec;
    };
    error_code ec = open_one(options_.settings.rpc_port, n.rpc);
    if (!ec && n.miner.has_web()) ec = open_one(options_.settings.web_port, n.web);
    // If the web port fails after the RPC port opened, both are closed, so a miner does not stay
    // half reachable.
    if (ec) {
      close_ports(n);
      return ec;
    }
    // The loops get the current epoch. close_ports raises it, and loops started by a later
    // open_ports call carry the new number.
    asio::co_spawn(n.strand, accept_loop(&n, n.rpc, true, n.epoch), report_failure);
    if (n.web) asio::co_spawn(n.strand, accept_loop(&n, n.web, false, n.epoch), report_failure);
    return {};
  }

  // Connections are then refused; connections in progress end unanswered.
  void close_ports(Node& n) {
    // Raised before the sockets close, so a coroutine that wakes afterwards already finds its
    // number out of date. Closing an acceptor also cancels its pending accept.
    ++n.epoch;
    error_code ignored;
    if (n.rpc) n.rpc->close(ignored);
    if (n.web) n.web->close(ignored);
    n.rpc.reset();
    n.web.reset();
  }

  // Takes the miner off the network for the configured time. Must run on the node's strand, since
  // it changes the miner, ports and timer together.
  void start_reboot(Node& n) {
    n.miner.begin_reboot();
    close_ports(n);
    if (!n.timer) n.timer = std::make_unique<asio::steady_timer>(n.strand);
    n.timer->expires_after(options_.settings.reboot_time);
    n.timer->async_wait([this, node = &n](error_code ec) {
      if (ec) return;
      node->miner.finish_reboot();
      // A miner switched off during its reboot stays closed. One switched on again meanwhile is
      // opened here, because apply() leaves a rebooting miner to this timer.
      if (node->miner.online()) reopen(*node);
    });
  }

  // Tries once a second until the ports open.
  void reopen(Node& n) {
    if (auto ec = open_ports(n); ec) {
      std::cerr << "farm-sim: " << n.miner.ip_text() << " cannot listen again (" << ec.message()
                << "), retrying" << std::endl;
      if (!n.timer) n.timer = std::make_unique<asio::steady_timer>(n.strand);
      n.timer->expires_after(1s);
      n.timer->async_wait([this, node = &n](error_code e) {
        // Gives up quietly if the miner was switched off or something else opened its ports during
        // the wait; opening twice would fail on the address already in use.
        if (!e && node->miner.online() && !node->rpc) reopen(*node);
      });
    }
  }

  awaitable<void> accept_loop(Node* n, std::shared_ptr<tcp::acceptor> acceptor, bool rpc,
                              std::uint64_t epoch) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
      // Checked before the error code: once the ports have closed, even a socket accepted just in
      // time is dropped.
      if (n->epoch != epoch || !acceptor->is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or similar: let connections drain, then go on.
        asio::steady_timer pause(n->strand, 100ms);
        co_await pause.async_wait(tuple_awaitable);
        continue;
      }
      // Each connection gets its own coroutine, so a slow client does not hold up the next accept.
      if (rpc)
        asio::co_spawn(n->strand, serve_rpc(n, std::move(socket), epoch), report_failure);
      else
        asio::co_spawn(n->strand, serve_web(n, std::move(socket), epoch), report_failure);
    }
  }

  awaitable<void> delay(Node* n) {
    // Waits without blocking the strand, so other connections and control changes can run
    // meanwhile. That is why callers compare the epoch again afterwards.
    auto wait = n->miner.pick_latency();
    if (wait.count() <= 0) co_return;
    asio::steady_timer timer(n->strand, wait);
    co_await timer.async_wait(tuple_awaitable);
  }

  awaitable<void> serve_rpc(Node* n, tcp::socket socket, std::uint64_t epoch) {
    beast::tcp_stream stream(std::move(socket));
    // Set once before the loop, so the ten seconds cover the whole request, not each chunk. A
    // client that trickles bytes cannot stretch it.
    stream.expires_after(10s);
    std::string request;
    char chunk[2048];
    for (;;) {
      auto [ec, got] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
      if (ec) break;  // closed or timed out: answer what arrived
      request.append(chunk, got);
      // The size limit bounds memory for a request that never parses; what has arrived by then
      // goes to the miner as it is.
      if (rpc_request_complete(request) || request.size() > 65536) break;
    }
    if (request.empty()) co_return;
    stream.expires_never();
    co_await delay(n);
    if (n->epoch != epoch) co_return;  // switched off or rebooted meanwhile
    RpcOutcome out = n->miner.handle_rpc(request);
    // Three ways to give no reply: silent ends the coroutine and so closes the socket, reset
    // aborts the connection, and hang keeps it open until the client leaves.
    if (out.reply == Reply::kSilent) co_return;
    if (out.reply == Reply::kReset) {
      reset(stream);
      co_return;
    }
    if (out.reply == Reply::kHang) {
      co_await hold(stream);
      co_return;
    }
    stream.expires_after(30s);
    // The write result is not looked at, so a reboot goes ahead even if the client has gone. The
    // epoch is compared again below because another connection may have closed the ports during
    // the write.
    co_await asio::async_write(stream, asio::buffer(out.bytes), tuple_awaitable);
    // The ports close before the client sees the end of the reply, so no
    // connection slips in between.
    if (out.after == After::kReboot && n->epoch == epoch) start_reboot(*n);
    error_code ignored;
    // Ends the sending side, which tells a client reading to the end of the stream that the reply
    // is complete.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> serve_web(Node* n, tcp::socket socket, std::uint64_t epoch) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may take in bytes of the next request, which must
    // still be there on the next round.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      // On a kept-alive connection this is also the longest idle time between two requests.
      stream.expires_after(30s);
      auto [ec, got] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) co_return;
      Request req = parser.release();
      stream.expires_never();
      co_await delay(n);
      if (n->epoch != epoch) co_return;
      WebRequestView view;
      view.method = upper(std::string(req.method_string()));
      view.target = std::string(req.target());
      // Names are put in lower case so that the miner can look them up directly, HTTP header names
      // being case-insensitive. If a header is repeated, the last one wins.
      for (const auto& field : req)
        view.headers[lower(std::string(field.name_string()))] = std::string(field.value());
      view.body = std::move(req.body());
      WebOutcome out = n->miner.handle_web(view);
      if (out.reply == Reply::kReset) {
        reset(stream);
        co_return;
      }
      if (out.reply == Reply::kHang) {
        co_await hold(stream);
        co_return;
      }
      Response res{static_cast<http::status>(out.status), req.version()};
      for (const auto& [name, value] : out.headers) res.set(name, value);
      res.body() = std::move(out.body);
      // A reply that leads to a reboot announces the close, so the client does not plan another
      // request on this connection.
      res.keep_alive(req.keep_alive() && out.after == After::kNothing);
      // Derives Content-Length from the body, so it has to come after the body is set.
      res.prepare_payload();
      stream.expires_after(30s);
      auto [wec, wrote] = co_await http::async_write(stream, res, tuple_awaitable);
      // Closing the ports before the shutdown means a client that sees the end of the reply
      // already finds the miner unreachable.
      if (out.after == After::kReboot && n->epoch == epoch) {
        start_reboot(*n);
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (wec || !res.keep_alive()) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // --- control -------------------------------------------------------------

  awaitable<void> control_accept() {
    for (;;) {
      auto [ec, socket] = co_await control_->async_accept(tuple_awaitable);
      // Cancelled accepts end the loop; other errors, such as running out of descriptors, get a
      // short pause so the loop does not spin.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        asio::steady_timer pause(control_strand_, 100ms);
        co_await pause.async_wait(tuple_awaitable);
        continue;
      }
      asio::co_spawn(control_strand_, control_session(std::move(socket)), report_failure);
    }
  }

  awaitable<void> control_session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      // Not renewed before the write, so one minute covers reading a request, carrying it out and
      // sending the answer.
      stream.expires_after(60s);
      auto [ec, got] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) break;
      Request req = parser.release();
      Answer answer = co_await control(req);
      Response res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = answer.body.dump();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wrote] = co_await http::async_write(stream, res, tuple_awaitable);
      if (wec || !res.keep_alive()) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static Answer error(unsigned status, const std::string& message) {
    return Answer{status, json{{"error", message}}};
  }

  // Started on the node's strand so that the miner is not read while a connection changes it. The
  // result is returned as a value, which the control strand can use freely.
  static awaitable<json> describe_on(Node* n, bool with_received) {
    json d = n->miner.describe();
    if (with_received) d["received"] = n->miner.received();
    co_return d;
  }

  awaitable<Answer> control(const Request& req) {
    // Cuts off the query string. Without a '?' find returns npos and the whole target stays.
    std::string path(req.target().substr(0, req.target().find('?')));
    if (path == "/miners" || path == "/miners/") {
      if (req.method() != http::verb::get) co_return error(405, "use GET on /miners");
      json list = json::array();
      for (auto& n : nodes_) {
        // Miners are asked one after another, which keeps the list in the order they were created.
        // The list is no snapshot: a miner may change while later ones are asked.
        json one = co_await asio::co_spawn(n->strand, describe_on(n.get(), false), use_awaitable);
        list.push_back(std::move(one));
      }
      Answer answer;
      answer.body = std::move(list);
      co_return answer;
    }
    const std::string prefix = "/miners/";
    if (path.rfind(prefix, 0) != 0) co_return error(404, "no such resource: " + path);
    std::string ip_text = path.substr(prefix.size());
    auto ip = parse_ipv4(ip_text);
    // Text that is no address is treated like an unknown address, so both end in the same 404.
    auto found = ip ? by_ip_.find(*ip) : by_ip_.end();
    if (found == by_ip_.end()) co_return error(404, "no miner at " + ip_text);
    Node* n = found->second;
    if (req.method() == http::verb::get) {
      Answer answer;
      answer.body = co_await asio::co_spawn(n->strand, describe_on(n, true), use_awaitable);
      co_return answer;
    }
    if (req.method() != http::verb::post) co_return error(405, "use GET or POST on " + path);

    Change change;
    // The whole body is checked before anything is applied, so a 400 leaves the miner untouched.
    if (std::string problem = parse_change(req.body(), change); !problem.empty())
      co_return error(400, problem);
    // Other control requests can run while this one awaits the node. The lookup and the
    // reservation happen without a wait between them, so two requests cannot both claim the same
    // address. During the move both addresses lead to this miner.
    if (change.ip && *change.ip != *ip) {
      if (by_ip_.count(*change.ip))
        co_return error(409, ipv4_text(*change.ip) + " is taken by another miner");
      by_ip_[*change.ip] = n;  // reserved while the miner moves
    }
    Answer answer = co_await asio::co_spawn(n->strand, apply(n, change), use_awaitable);
    if (change.ip && *change.ip != *ip) {
      if (answer.status == 200)
        by_ip_.erase(*ip);
      else
        by_ip_.erase(*change.ip);
    }
    co_return answer;
  }

  // Returns an empty text on success, else a message about the first problem. The change may then
  // be half filled, and the caller drops it.
  static std::string parse_change(const std::string& body, Change& change) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "the body must be a JSON object";
    for (const auto& [key, value] : j.items()) {
      if (key == "online") {
        if (!value.is_boolean()) return "online must be true or false";
        change.online = value.get<bool>();
      } else if (key == "fault") {
        // Null clears the fault, which differs from leaving the field out: that keeps the present
        // fault.
        if (value.is_null()) {
          change.fault = Fault::kNone;
          continue;
        }
        auto fault = value.is_string() ? fault_from_name(value.get<std::string>()) : std::nullopt;
        if (!fault)
          return "fault must be null or one of none, zero_hashrate, missing_board, "
                 "missing_chips, dead_fan, no_pools, no_mac, garbage, truncated, hang, huge, reset";
        change.fault = *fault;
      } else if (key == "latency_ms") {
        // The upper limit, ten minutes, also keeps the later conversion to int in range.
        auto ok = [](const json& v) {
          return v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 600000;
        };
        if (ok(value)) {
          // One number makes a fixed delay: 250 becomes 250 to 250. Fractions are cut off.
          int ms = static_cast<int>(value.get<double>());
          change.latency = {ms, ms};
        } else if (value.is_array() && value.size() == 2 && ok(value[0]) && ok(value[1]) &&
                   value[0].get<double>() <= value[1].get<double>()) {
          change.latency = {static_cast<int>(value[0].get<double>()),
                            static_cast<int>(value[1].get<double>())};
        } else {
          return "latency_ms must be milliseconds or [min, max] with 0 <= min <= max";
        }
      } else if (key == "ip") {
        auto ip = value.is_string() ? parse_ipv4(value.get<std::string>()) : std::nullopt;
        if (!ip || (*ip >> 24) != 127) return "ip must be a loopback address (127.x.y.z)";
        change.ip = *ip;
      } else if (key == "write_api" || key == "overheat") {
        if (!value.is_boolean()) return key + " must be true or false";
        (key == "write_api" ? change.write_api : change.overheat) = value.get<bool>();
      } else if (key == "admin_password") {
        if (!value.is_string() || value.get<std::string>().empty())
          return "admin_password must be a non-empty text";
        change.admin_password = value.get<std::string>();
      } else if (key == "token_ttl_ms") {
        if (!value.is_number() || value.get<double>() < 0)
          return "token_ttl_ms must be milliseconds (0 or more)";
        change.token_ttl = std::chrono::milliseconds(static_cast<long>(value.get<double>()));
      } else {
        return "unknown field '" + key +
               "' (online, fault, latency_ms, ip, write_api, admin_password, token_ttl_ms, "
               "overheat)";
      }
    }
    return {};
  }

  // Runs on the node's strand. The address comes first because opening its ports can fail, and at
  // that point none of the other fields has been applied.
  awaitable<Answer> apply(Node* n, Change change) {
    Miner& m = n->miner;
    if (change.ip && *change.ip != m.ip()) {
      std::uint32_t old = m.ip();
      // A miner that is off or rebooting has no listeners, so only its address changes and the
      // next opening uses it.
      bool serving = n->rpc != nullptr;
      if (serving) close_ports(*n);
      m.set_ip(*change.ip);
      if (serving) {
        if (auto ec = open_ports(*n); ec) {
          // open_ports takes the address from the miner, so the old one must be back in place
          // before the old ports are opened again.
          m.set_ip(old);
          open_ports(*n);
          co_return error(409, "cannot listen on " + ipv4_text(*change.ip) + ": " + ec.message());
        }
      }
    }
    if (change.fault) m.set_fault(*change.fault);
    if (change.latency) m.set_latency(*change.latency);
    if (change.write_api) m.set_write_api(*change.write_api);
    if (change.overheat) m.set_overheat(*change.overheat);
    if (change.admin_password) m.set_admin_password(*change.admin_password);
    if (change.token_ttl) m.set_token_ttl(*change.token_ttl);
    // Acts only on a real switch; repeating the present state leaves ports and connections alone.
    if (change.online && *change.online != m.online()) {
      m.set_online(*change.online);
      if (!*change.online) {
        // If the miner is rebooting, its ports are closed already and this only raises the epoch
        // once more.
        close_ports(*n);
      } else if (!m.rebooting()) {
        m.power_on();
        if (auto ec = open_ports(*n); ec)
          co_return error(500, "cannot listen on " + m.ip_text() + ": " + ec.message());
      }
    }
    Answer answer;
    answer.body = m.describe();
    answer.body["received"] = m.received();
    co_return answer;
  }

  asio::io_context& io_;
  // A reference, not a copy: the options must live as long as the farm.
  const Options& options_;
  Strand control_strand_;
  std::unique_ptr<tcp::acceptor> control_;
  // Held by pointer so that a Node keeps its address; coroutines, timers and the map hold plain
  // Node pointers.
  std::vector<std::unique_ptr<Node>> nodes_;
  std::unordered_map<std::uint32_t, Node*> by_ip_;  // control strand only
};

// Raises the soft limit to the hard one, which needs no privileges. Each miner takes one or two
// listeners plus its connections: 1000 miners with web ports need 2000 descriptors, more than the
// common soft limit of 1024. If it fails, the farm goes on with the old limit.
void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// Returns 1 if a port cannot be opened. Otherwise it runs until SIGINT or SIGTERM and ends the
// process itself instead of returning.
int run_farm(const Options& options) {
  raise_file_limit();
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(options.threads);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop() makes run() return in all threads, which lets the joins below finish.
  signals.async_wait([&](error_code, int) { io.stop(); });
  auto farm = std::make_unique<Farm>(io, options);
  std::string error;
  if (!farm->start(error)) {
    std::cerr << "farm-sim: " << error << std::endl;
    return 1;
  }
  // Printed after all ports are bound, so a script can wait for this line and connect at once.
  auto control = farm->control_endpoint();
  std::cout << "farm-sim ready: " << options.count << " miners from " << ipv4_text(options.first)
            << ", control on " << control.address().to_string() << ":" << control.port()
            << std::endl;
  std::vector<std::thread> threads;
  // Counts from 1 because the main thread runs the loop too: four threads means three started
  // here.
  for (int i = 1; i < options.threads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  // Thousands of sockets close with the process; tearing the farm down one
  // object at a time only delays the exit.
  std::cout.flush();
  std::_Exit(0);
}

}  // namespace velkor::farmsim
