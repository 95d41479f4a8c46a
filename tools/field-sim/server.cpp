// The sensors' timers, the burst and the control interface. All the
// Asio/Beast code of the simulator lives here, to keep compile time down.
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "field.h"
#include "link.h"

namespace velkor::fieldsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Answer {
  unsigned status = 200;
  json body;
};

Answer error(unsigned status, const std::string& message) {
  return Answer{status, json{{"error", message}}};
}

void report_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << "field-sim: " << x.what() << std::endl;
  }
}

struct Sensor {
  SensorSpec spec;
  std::optional<double> fixed;
  bool running = true;
  std::uint64_t published = 0, acknowledged = 0, skipped = 0;
  std::optional<std::string> last;
  std::mt19937_64 rng;
};

// A change asked over the control interface; every field optional.
struct Change {
  std::optional<std::optional<double>> value;
  std::optional<double> base, noise;
  std::optional<bool> running;
  bool publish = false;
};

std::string parse_change(const std::string& body, Change& change) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "the body must be a JSON object";
  auto finite = [](const json& v) { return v.is_number() && std::isfinite(v.get<double>()); };
  for (const auto& [key, value] : j.items()) {
    if (key == "value") {
      if (value.is_null())
        change.value = std::optional<double>{};
      else if (finite(value))
        change.value = std::optional<double>{value.get<double>()};
      else
        return "value must be a number or null";
    } else if (key == "base") {
      if (!finite(value)) return "base must be a number";
      change.base = value.get<double>();
    } else if (key == "noise") {
      if (!finite(value) || value.get<double>() < 0) return "noise must be a number, 0 or more";
      change.noise = value.get<double>();
    } else if (key == "running") {
      if (!value.is_boolean()) return "running must be true or false";
      change.running = value.get<bool>();
    } else if (key == "publish") {
      if (!value.is_boolean()) return "publish must be true or false";
      change.publish = value.get<bool>();
    } else {
      return "unknown field '" + key + "' (value, base, noise, running, publish)";
    }
  }
  return {};
}

class Field {
 public:
  Field(asio::io_context& io, const Options& options)
      : io_(io),
        options_(options),
        link_(options.broker_host, options.broker_port, options.client_id,
              [this](const Origin& origin) { acknowledged(origin); }) {
    sensors_.reserve(options.sensors.size());
    for (std::size_t i = 0; i < options.sensors.size(); ++i) {
      Sensor s;
      s.spec = options.sensors[i];
      s.running = !options.stopped;
      s.rng.seed(options.seed * 1000003 + i);
      sensors_.push_back(std::move(s));
    }
  }

  bool listen(std::string& error) {
    control_ = std::make_unique<tcp::acceptor>(io_);
    error_code ec;
    tcp::endpoint at(asio::ip::address_v4(options_.control_host), options_.control_port);
    control_->open(tcp::v4(), ec);
    if (!ec) control_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) control_->bind(at, ec);
    if (!ec) control_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "cannot listen on " + at.address().to_string() + ":" + std::to_string(at.port()) +
              " for control: " + ec.message();
      return false;
    }
    asio::co_spawn(io_, control_accept(), report_failure);
    return true;
  }

  bool connect(std::string& error) { return link_.start(error); }

  void start_timers() {
    for (std::size_t i = 0; i < sensors_.size(); ++i) asio::co_spawn(io_, tick(i), report_failure);
  }

  tcp::endpoint control_endpoint() const { return control_->local_endpoint(); }

 private:
  // --- readings --------------------------------------------------------------

  awaitable<void> tick(std::size_t i) {
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options_.rate));
    double phase;
    {
      std::lock_guard lock(mutex_);
      phase = std::uniform_real_distribution<double>(0, 1)(sensors_[i].rng);
    }
    // The first readings are spread over one period, not all at once.
    auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(period * phase);
    asio::steady_timer timer(io_);
    for (;;) {
      timer.expires_at(next);
      auto [ec] = co_await timer.async_wait(tuple_awaitable);
      if (ec) co_return;
      next += period;
      // After a stall, carry on at the rate rather than catching up in a rush.
      if (auto now = Clock::now(); next < now) next = now + period;
      bool running;
      {
        std::lock_guard lock(mutex_);
        running = sensors_[i].running;
      }
      if (running) publish_reading(i, false);
    }
  }

  Link::Sent publish_reading(std::size_t i, bool burst) {
    std::string topic, text;
    {
      std::lock_guard lock(mutex_);
      Sensor& s = sensors_[i];
      text = reading_text(draw(s.spec, s.fixed, s.rng), s.spec.decimals);
      topic = s.spec.topic;
    }
    auto sent = link_.publish(topic, text, 1, false, Origin{static_cast<int>(i), burst});
    std::lock_guard lock(mutex_);
    Sensor& s = sensors_[i];
    if (sent.ok) {
      ++s.published;
      s.last = text;
    } else {
      ++s.skipped;
    }
    return sent;
  }

  // On the network thread.
  void acknowledged(const Origin& origin) {
    {
      std::lock_guard lock(mutex_);
      if (origin.sensor >= 0)
        ++sensors_[static_cast<std::size_t>(origin.sensor)].acknowledged;
      else
        ++raw_acknowledged_;
    }
    if (origin.burst) ++burst_acknowledged_;
  }

  // --- control ---------------------------------------------------------------

  awaitable<void> control_accept() {
    for (;;) {
      auto [ec, socket] = co_await control_->async_accept(tuple_awaitable);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        asio::steady_timer pause(io_, 100ms);
        co_await pause.async_wait(tuple_awaitable);
        continue;
      }
      asio::co_spawn(io_, control_session(std::move(socket)), report_failure);
    }
  }

  awaitable<void> control_session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      stream.expires_after(60s);
      auto [ec, got] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) break;
      Request req = parser.release();
      stream.expires_never();
      Answer answer = co_await control(req);
      Response res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = answer.body.dump();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      stream.expires_after(60s);
      auto [wec, wrote] = co_await http::async_write(stream, res, tuple_awaitable);
      if (wec || !res.keep_alive()) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  json describe(std::size_t i) {  // mutex_ held
    const Sensor& s = sensors_[i];
    return json{{"name", s.spec.name},
                {"kind", kind_name(s.spec.kind)},
                {"topic", s.spec.topic},
                {"base", s.spec.base},
                {"noise", s.spec.noise},
                {"value", s.fixed ? json(*s.fixed) : json(nullptr)},
                {"running", s.running},
                {"published", s.published},
                {"acknowledged", s.acknowledged},
                {"skipped", s.skipped},
                {"last", s.last ? json(*s.last) : json(nullptr)}};
  }

  json status() {
    std::uint64_t published = raw_published_, acknowledged = 0, skipped = 0;
    {
      std::lock_guard lock(mutex_);
      acknowledged = raw_acknowledged_;
      for (const auto& s : sensors_) {
        published += s.published;
        acknowledged += s.acknowledged;
        skipped += s.skipped;
      }
    }
    return json{{"connected", link_.connected()},     {"broker", link_.address()},
                {"connections", link_.connections()}, {"rate", options_.rate},
                {"sensors", sensors_.size()},         {"published", published},
                {"acknowledged", acknowledged},       {"skipped", skipped},
                {"in_flight", link_.in_flight()},     {"burst_running", burst_running_.load()}};
  }

  std::optional<std::size_t> find(const std::string& name) const {
    for (std::size_t i = 0; i < sensors_.size(); ++i)
      if (sensors_[i].spec.name == name) return i;
    return std::nullopt;
  }

  void apply(std::size_t i, const Change& change) {
    {
      std::lock_guard lock(mutex_);
      Sensor& s = sensors_[i];
      if (change.value) s.fixed = *change.value;
      if (change.base) s.spec.base = *change.base;
      if (change.noise) s.spec.noise = *change.noise;
      if (change.running) s.running = *change.running;
    }
    if (change.publish) publish_reading(i, false);
  }

  awaitable<Answer> control(const Request& req) {
    std::string path(req.target().substr(0, req.target().find('?')));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
    if (path == "/status") {
      if (!get) co_return error(405, "use GET on /status");
      co_return Answer{200, status()};
    }
    if (path == "/sensors") {
      if (!get && !post) co_return error(405, "use GET or POST on /sensors");
      if (post) {
        Change change;
        if (std::string problem = parse_change(req.body(), change); !problem.empty())
          co_return error(400, problem);
        for (std::size_t i = 0; i < sensors_.size(); ++i) apply(i, change);
      }
      json list = json::array();
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < sensors_.size(); ++i) list.push_back(describe(i));
      co_return Answer{200, std::move(list)};
    }
    const std::string prefix = "/sensors/";
    if (path.rfind(prefix, 0) == 0) {
      std::string name = path.substr(prefix.size());
      auto i = find(name);
      if (!i) co_return error(404, "no sensor named '" + name + "'");
      if (!get && !post) co_return error(405, "use GET or POST on " + path);
      if (post) {
        Change change;
        if (std::string problem = parse_change(req.body(), change); !problem.empty())
          co_return error(400, problem);
        apply(*i, change);
      }
      std::lock_guard lock(mutex_);
      co_return Answer{200, describe(*i)};
    }
    if (path == "/publish") {
      if (!post) co_return error(405, "use POST on /publish");
      co_return co_await publish_raw(req.body());
    }
    if (path == "/burst") {
      if (!post) co_return error(405, "use POST on /burst");
      co_return co_await burst(req.body());
    }
    co_return error(404, "no such resource: " + path + " (/status, /sensors, /publish, /burst)");
  }

  awaitable<Answer> publish_raw(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) co_return error(400, "the body must be a JSON object");
    std::string topic, payload;
    int qos = 1;
    bool retain = false;
    bool have_payload = false;
    for (const auto& [key, value] : j.items()) {
      if (key == "topic") {
        if (!value.is_string()) co_return error(400, "topic must be a text");
        topic = value.get<std::string>();
      } else if (key == "payload") {
        if (!value.is_string()) co_return error(400, "payload must be a text");
        payload = value.get<std::string>();
        have_payload = true;
      } else if (key == "qos") {
        if (!value.is_number_integer() || value.get<int>() < 0 || value.get<int>() > 2)
          co_return error(400, "qos must be 0, 1 or 2");
        qos = value.get<int>();
      } else if (key == "retain") {
        if (!value.is_boolean()) co_return error(400, "retain must be true or false");
        retain = value.get<bool>();
      } else {
        co_return error(400, "unknown field '" + key + "' (topic, payload, qos, retain)");
      }
    }
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos ||
        topic.find('\0') != std::string::npos)
      co_return error(400, "topic must be a non-empty text without + or #");
    if (!have_payload) co_return error(400, "payload is required (\"\" for an empty one)");
    auto sent = link_.publish(topic, payload, qos, retain, Origin{});
    if (!sent.ok) co_return error(link_.connected() ? 500 : 503, sent.error);
    ++raw_published_;
    bool acked = qos == 0;
    if (!acked) {
      asio::steady_timer timer(io_);
      const auto deadline = Clock::now() + 10s;
      while (link_.pending(sent.mid) && Clock::now() < deadline) {
        timer.expires_after(2ms);
        co_await timer.async_wait(tuple_awaitable);
      }
      acked = !link_.pending(sent.mid);
    }
    co_return Answer{
        200,
        json{{"topic", topic}, {"payload", payload}, {"mid", sent.mid}, {"acknowledged", acked}}};
  }

  struct BurstJob {
    std::vector<std::size_t> sensors;
    std::uint64_t count = 0;
    std::size_t in_flight = 100;
    std::chrono::milliseconds timeout{120000};
    std::atomic<bool> done{false};
    json result;
  };

  awaitable<Answer> burst(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) co_return error(400, "the body must be a JSON object");
    auto job = std::make_shared<BurstJob>();
    bool have_count = false;
    for (const auto& [key, value] : j.items()) {
      if (key == "count") {
        if (!value.is_number_integer() || value.get<long long>() < 1 ||
            value.get<long long>() > 10000000)
          co_return error(400, "count must be a whole number 1-10000000");
        job->count = value.get<std::uint64_t>();
        have_count = true;
      } else if (key == "in_flight") {
        if (!value.is_number_integer() || value.get<long long>() < 1 ||
            value.get<long long>() > 65000)
          co_return error(400, "in_flight must be a whole number 1-65000");
        job->in_flight = value.get<std::size_t>();
      } else if (key == "timeout_ms") {
        if (!value.is_number_integer() || value.get<long long>() < 1 ||
            value.get<long long>() > 3600000)
          co_return error(400, "timeout_ms must be a whole number 1-3600000");
        job->timeout = std::chrono::milliseconds(value.get<long long>());
      } else if (key == "sensors") {
        if (!value.is_array()) co_return error(400, "sensors must be a list of names");
        for (const auto& name : value) {
          auto i = name.is_string() ? find(name.get<std::string>()) : std::nullopt;
          if (!i) co_return error(400, "no sensor named " + name.dump());
          job->sensors.push_back(*i);
        }
      } else {
        co_return error(400, "unknown field '" + key + "' (count, in_flight, sensors, timeout_ms)");
      }
    }
    if (!have_count) co_return error(400, "count is required");
    if (!j.contains("sensors"))
      for (std::size_t i = 0; i < sensors_.size(); ++i) job->sensors.push_back(i);
    if (job->sensors.empty()) co_return error(400, "no sensors to burst");
    bool expected = false;
    if (!burst_running_.compare_exchange_strong(expected, true))
      co_return error(409, "a burst is already running");
    std::thread([this, job] {
      run_burst(*job);
      burst_running_ = false;
      job->done = true;
    }).detach();
    asio::steady_timer timer(io_);
    while (!job->done) {
      timer.expires_after(5ms);
      co_await timer.async_wait(tuple_awaitable);
    }
    co_return Answer{200, job->result};
  }

  // On the burst's own thread.
  void run_burst(BurstJob& job) {
    burst_acknowledged_ = 0;
    const auto start = Clock::now();
    const auto deadline = start + job.timeout;
    const std::uint64_t total = job.count * job.sensors.size();
    std::uint64_t sent = 0;
    std::string failure;
    for (std::uint64_t round = 0; round < job.count && failure.empty(); ++round) {
      for (std::size_t k = 0; k < job.sensors.size() && failure.empty();) {
        if (!link_.wait_room(job.in_flight, deadline)) {
          failure = link_.connected() ? "timed out" : "timed out waiting for the broker";
          break;
        }
        auto result = publish_reading(job.sensors[k], true);
        if (result.ok) {
          ++sent;
          ++k;
        } else if (link_.connected()) {
          failure = result.error;
        }
        // Otherwise the connection dropped in between: wait and send again.
      }
    }
    while (burst_acknowledged_ < sent && Clock::now() < deadline)
      link_.wait_drained(std::min(deadline, Clock::now() + 10ms));
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t acked = burst_acknowledged_;
    if (failure.empty() && acked < sent) failure = "timed out waiting for acknowledgements";
    job.result = json{{"sensors", job.sensors.size()},
                      {"per_sensor", job.count},
                      {"sent", sent},
                      {"acknowledged", acked},
                      {"elapsed_ms", elapsed * 1000},
                      {"messages_per_s", elapsed > 0 ? acked / elapsed : 0.0},
                      {"complete", acked == total}};
    if (!failure.empty()) job.result["error"] = failure;
  }

  asio::io_context& io_;
  const Options& options_;
  Link link_;
  std::unique_ptr<tcp::acceptor> control_;
  std::mutex mutex_;  // the sensors' live state and raw_acknowledged_
  std::vector<Sensor> sensors_;
  std::uint64_t raw_acknowledged_ = 0;
  std::atomic<std::uint64_t> raw_published_{0};
  std::atomic<std::uint64_t> burst_acknowledged_{0};
  std::atomic<bool> burst_running_{false};
};

}  // namespace

int run_field(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) { io.stop(); });
  auto field = std::make_unique<Field>(io, options);
  std::string error;
  if (!field->listen(error)) {
    std::cerr << "field-sim: " << error << std::endl;
    return 1;
  }
  auto control = field->control_endpoint();
  std::cout << "field-sim ready: " << options.sensors.size() << " sensors at " << options.rate
            << " readings/s each, broker " << options.broker_host << ":" << options.broker_port
            << ", control on " << control.address().to_string() << ":" << control.port()
            << std::endl;
  if (!field->connect(error)) {
    std::cerr << "field-sim: " << error << std::endl;
    return 1;
  }
  field->start_timers();
  io.run();
  // The network and burst threads still hold the field; leave without
  // tearing it down under them.
  std::cout.flush();
  std::_Exit(0);
}

}  // namespace velkor::fieldsim
