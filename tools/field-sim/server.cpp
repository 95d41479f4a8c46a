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
#include <deque>
#include <map>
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

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so a cancelled timer or a closed connection is an ordinary branch in the coroutines
// below.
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

// Completion handler of every coroutine started with co_spawn here: e is null after a normal end,
// otherwise it holds the exception that ended the coroutine. Printing it keeps the failure visible
// while the other coroutines go on.
void report_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << "field-sim: " << x.what() << std::endl;
  }
}

// One sensor's live state, guarded by Field::mutex_. The name and topic in spec stay as
// constructed; only base and noise change later. published counts readings the link took,
// acknowledged those the broker confirmed and skipped those the link refused. Each sensor has its
// own generator, so the values it draws do not depend on how the sensors' timers interleave.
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
  // Two levels, because null is a request of its own: the outer optional is empty when the key is
  // absent and the fixed value stays, the inner one is empty for null and clears the fixed value.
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

// What every piece of equipment keeps about its messages.
struct Reporting {
  bool silent = false;
  // Counted per message and not per report: a drive with all five state topics adds 5 to published
  // for each report the link takes. commands includes the refused ones.
  std::uint64_t published = 0, skipped = 0, commands = 0;
  std::map<std::string, std::string> last;      // topic -> last payload published
  std::map<std::string, std::string> received;  // command topic -> last payload
  std::deque<json> history;                     // the last commands, oldest first
  Clock::time_point next_report{};
};

constexpr std::size_t kHistory = 100;

struct Drive {
  DriveSpec spec;
  DriveState state;
  // Like Controller::drive, an index into the other vector, so the two sides of a pair refer to
  // each other without pointers; build_equipment() sets both.
  std::optional<std::size_t> controller;
  Reporting io;
};

struct Controller {
  ControllerSpec spec;
  ControllerState state;
  std::size_t drive = 0;
  Reporting io;
};

// spec.power is the configured mean, power the latest value drawn around it. total stays on the
// primary side and is divided by the ratio only when a reading is published or described.
struct Meter {
  MeterSpec spec;
  double total = 0;  // kWh, primary side
  double power = 0;  // kW now
  Reporting io;
  std::mt19937_64 rng;
};

using Messages = std::vector<std::pair<std::string, std::string>>;

std::string fixed_text(double value, int decimals) { return reading_text(value, decimals); }

json topics_json(const DriveTopics& t) {
  auto or_null = [](const std::string& v) { return v.empty() ? json(nullptr) : json(v); };
  return json{{"topic_frequency_set", or_null(t.frequency_set)},
              {"topic_frequency_get", or_null(t.frequency_get)},
              {"topic_start_set", or_null(t.start_set)},
              {"topic_reset_set", or_null(t.reset_set)},
              {"topic_mode_get", or_null(t.mode_get)},
              {"topic_current_get", or_null(t.current_get)},
              {"topic_power_get", or_null(t.power_get)},
              {"topic_error_get", or_null(t.error_get)}};
}

json topics_json(const ControllerTopics& t) {
  json j{{"topic_enabled_set", t.enabled_set},
         {"topic_enabled_get", t.enabled_get},
         {"topic_target_temperature_set", t.target_temperature_set},
         {"topic_target_temperature_get", t.target_temperature_get},
         {"topic_proportional_coefficient_set", t.proportional_coefficient_set},
         {"topic_proportional_coefficient_get", t.proportional_coefficient_get},
         {"topic_integral_coefficient_set", t.integral_coefficient_set},
         {"topic_integral_coefficient_get", t.integral_coefficient_get},
         {"topic_differential_coefficient_set", t.differential_coefficient_set},
         {"topic_differential_coefficient_get", t.differential_coefficient_get}};
  j["topic_room_temperature"] = t.room_temperature.empty() ? json(nullptr) : json(t.room_temperature);
  return j;
}

void describe_reporting(const Reporting& r, json& j) {
  j["silent"] = r.silent;
  j["commands"] = r.commands;
  j["published"] = r.published;
  j["skipped"] = r.skipped;
  j["received"] = r.received;
  j["last"] = r.last;
  j["history"] = json(r.history);
}

// A device change over control: the keys it takes, each checked.
struct DeviceChange {
  std::map<std::string, double> numbers;
  std::optional<bool> silent;
  bool publish = false;
};

// Checks only names, types and finiteness; ranges are left to equipment_route(). The message for
// an unknown field is built from the allowed names, for a drive "(fault, silent, publish)".
std::string parse_device_change(const std::string& body, const std::vector<std::string>& numbers,
                                DeviceChange& change) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "the body must be a JSON object";
  for (const auto& [key, value] : j.items()) {
    if (key == "silent" || key == "publish") {
      if (!value.is_boolean()) return key + " must be true or false";
      if (key == "silent")
        change.silent = value.get<bool>();
      else
        change.publish = value.get<bool>();
    } else if (std::find(numbers.begin(), numbers.end(), key) != numbers.end()) {
      if (!value.is_number() || !std::isfinite(value.get<double>()))
        return key + " must be a number";
      change.numbers[key] = value.get<double>();
    } else {
      std::string known;
      for (const auto& n : numbers) known += n + ", ";
      return "unknown field '" + key + "' (" + known + "silent, publish)";
    }
  }
  return {};
}

// Three threads meet in this class. The io thread runs the timers, the control sessions and the
// commands; the network thread of the link calls acknowledged(); a burst runs on a thread of its
// own. mutex_ guards the live state and is released before anything is published. It is not
// recursive, so the publishing and reporting methods must be called without it. The vectors are
// filled in the constructor and keep their size, which is why indexes are passed around and stay
// valid.
class Field {
 public:
  // Both handlers capture this while most members are not built yet, which works because the
  // network thread that calls them is started only by connect(). command_topics() is static and
  // reads just the options for the same reason. Topic and payload are copied into the posted
  // handler, which runs after the callback has returned. options is kept by reference and must
  // outlive the object.
  Field(asio::io_context& io, const Options& options)
      : io_(io),
        options_(options),
        link_(options.broker_host, options.broker_port, options.client_id,
              [this](const Origin& origin) { acknowledged(origin); }, command_topics(options),
              [this](const std::string& topic, const std::string& payload) {
                // Handled on the io thread, in arrival order.
                asio::post(io_, [this, topic, payload] { command(topic, payload); });
              }) {
    build_equipment();
    sensors_.reserve(options.sensors.size());
    for (std::size_t i = 0; i < options.sensors.size(); ++i) {
      Sensor s;
      s.spec = options.sensors[i];
      s.running = !options.stopped;
      // Gives each sensor its own repeatable sequence: with seed 1, sensor 0 starts from 1000003
      // and sensor 1 from 1000004.
      s.rng.seed(options.seed * 1000003 + i);
      sensors_.push_back(std::move(s));
    }
  }

  bool listen(std::string& error) {
    // Each step runs only while ec is clear, so the message reports the first failure. The accept
    // coroutine is merely queued here and starts with io.run().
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
    if (!drives_.empty() || !controllers_.empty() || !meters_.empty())
      asio::co_spawn(io_, equipment_tick(), report_failure);
  }

  // Valid only after listen() has succeeded, as control_ is null before. It returns the port
  // really bound, which differs from the option when that was 0.
  tcp::endpoint control_endpoint() const { return control_->local_endpoint(); }

 private:
  // --- readings --------------------------------------------------------------

  awaitable<void> tick(std::size_t i) {
    // The period is the inverse of the rate: 4 readings per second give 250 ms, 0.2 give 5 s.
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
      // Counted from the planned time and not from now, so small delays do not add up. After a
      // stall the plan restarts: with a 1 s period, a wake-up at 13.5 for a reading due at 10
      // finds next at 11 and moves it to 14.5.
      next += period;
      // After a stall, carry on at the rate rather than catching up in a rush.
      if (auto now = Clock::now(); next < now) next = now + period;
      // A stopped sensor keeps its timer and only skips the publication, so it resumes in its old
      // rhythm. The flag is copied because publish_reading() takes the mutex itself.
      bool running;
      {
        std::lock_guard lock(mutex_);
        running = sensors_[i].running;
      }
      if (running) publish_reading(i, false);
    }
  }

  // Called by the timers, by apply() and from the burst thread. It does not look at running, which
  // lets a burst and a publish request use stopped sensors too. The mutex is taken twice, around
  // the draw and around the bookkeeping, and is free during the publication. The network thread
  // can therefore count the acknowledgement before published is raised. A refused reading is lost:
  // the next attempt draws a new one.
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
      // An index of 0 or more names a sensor and -1 a raw publication; send() marks equipment
      // messages with -2, which neither branch counts.
      if (origin.sensor >= 0)
        ++sensors_[static_cast<std::size_t>(origin.sensor)].acknowledged;
      else if (origin.sensor == -1)
        ++raw_acknowledged_;
    }
    // Raised after the sensor's own count, so once run_burst() sees its last acknowledgement, the
    // counts of the sensors already include it.
    if (origin.burst) ++burst_acknowledged_;
  }

  // --- equipment -------------------------------------------------------------

  static std::vector<std::string> command_topics(const Options& o) {
    // Drive topics may be empty and are left out, as an empty text is not a valid subscription; a
    // controller's set topics are required.
    std::vector<std::string> topics;
    for (const auto& d : o.equipment.drives)
      for (const auto* t : {&d.topics.frequency_set, &d.topics.start_set, &d.topics.reset_set})
        if (!t->empty()) topics.push_back(*t);
    for (const auto& c : o.equipment.controllers)
      for (const auto* t :
           {&c.topics.enabled_set, &c.topics.target_temperature_set,
            &c.topics.proportional_coefficient_set, &c.topics.integral_coefficient_set,
            &c.topics.differential_coefficient_set})
        topics.push_back(*t);
    return topics;
  }

  // Drives come first because each controller looks its drive up by name and stores the index. The
  // first reports are spread at random over one report period, from a generator seeded with the
  // option, so that the devices do not all publish at once.
  void build_equipment() {
    const auto& e = options_.equipment;
    std::mt19937_64 phase(options_.seed);
    const auto period = report_period();
    auto first_report = [&] {
      return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                period * std::uniform_real_distribution<double>(0, 1)(phase));
    };
    for (const auto& spec : e.drives) {
      Drive d;
      d.spec = spec;
      d.state.run = spec.run;
      d.state.setpoint = spec.frequency;
      d.io.next_report = first_report();
      drives_.push_back(std::move(d));
    }
    for (const auto& spec : e.controllers) {
      Controller c;
      c.spec = spec;
      auto& s = c.state;
      s.enabled = spec.enabled;
      s.target = spec.target;
      s.proportional = spec.proportional;
      s.integral = spec.integral;
      s.differential = spec.differential;
      s.temperature = spec.room.temperature;
      s.load = spec.room.load;
      s.outside = spec.room.outside;
      for (std::size_t i = 0; i < drives_.size(); ++i)
        if (drives_[i].spec.name == spec.drive) {
          c.drive = i;
          drives_[i].controller = controllers_.size();
          // Starting on automatic from the drive's own set-point, without a jump.
          s.accumulated = drives_[i].state.setpoint;
        }
      c.io.next_report = first_report();
      controllers_.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < e.meters.size(); ++i) {
      Meter m;
      m.spec = e.meters[i];
      m.total = m.spec.total;
      m.power = m.spec.power;
      m.rng.seed(options_.seed * 7919 + i);
      m.io.next_report = first_report();
      meters_.push_back(std::move(m));
    }
  }

  Clock::duration report_period() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options_.state_rate));
  }

  // The state messages of each device, mutex_ held.
  Messages drive_messages(const Drive& d) {
    // Called with mutex_ held and returns finished texts, so the whole report shows one moment of
    // the drive even though it is published after the mutex is released. Topics left empty are
    // skipped.
    const auto& t = d.spec.topics;
    Messages m;
    auto add = [&](const std::string& topic, std::string payload) {
      if (!topic.empty()) m.emplace_back(topic, std::move(payload));
    };
    add(t.frequency_get, fixed_text(d.state.output, 2));
    add(t.mode_get, std::to_string(drive_mode(d.state)));
    add(t.current_get, fixed_text(drive_current(d.spec, d.state), 2));
    add(t.power_get, fixed_text(drive_power(d.spec, d.state), 2));
    add(t.error_get, std::to_string(d.state.fault));
    return m;
  }

  Messages controller_messages(const Controller& c) {
    const auto& t = c.spec.topics;
    const auto& s = c.state;
    Messages m{{t.enabled_get, s.enabled ? "1" : "0"},
               {t.target_temperature_get, number_text(s.target)},
               {t.proportional_coefficient_get, number_text(s.proportional)},
               {t.integral_coefficient_get, number_text(s.integral)},
               {t.differential_coefficient_get, number_text(s.differential)}};
    if (!t.room_temperature.empty())
      m.emplace_back(t.room_temperature, fixed_text(s.temperature, 2));
    return m;
  }

  // With a total of 1250 kWh, a ratio of 50 and 3 decimals the payload is "25.000".
  Messages meter_messages(const Meter& m) {
    return {{m.spec.topic, fixed_text(m.total / m.spec.ratio, m.spec.decimals)}};
  }

  // Publishes outside the lock, then records the outcome on the device
  // (found again by kind and index: the vectors never change size).
  void send(Messages messages, Reporting* (Field::*device)(std::size_t), std::size_t index) {
    {
      // Silence is tested once, before the first message, and neither published nor skipped moves
      // for a silent device. device points to one of the three accessors below, which lets one
      // body serve drives, controllers and meters.
      std::lock_guard lock(mutex_);
      if ((this->*device)(index)->silent) return;
    }
    for (auto& [topic, payload] : messages) {
      auto sent = link_.publish(topic, payload, 1, false, Origin{-2, false});
      std::lock_guard lock(mutex_);
      Reporting* r = (this->*device)(index);
      if (sent.ok) {
        ++r->published;
        r->last[topic] = payload;
      } else {
        ++r->skipped;
      }
    }
  }
  Reporting* drive_io(std::size_t i) { return &drives_[i].io; }
  Reporting* controller_io(std::size_t i) { return &controllers_[i].io; }
  Reporting* meter_io(std::size_t i) { return &meters_[i].io; }

  // Takes a snapshot under the mutex and sends it afterwards; the caller must not hold mutex_. A
  // report caused by a command also moves the next periodic one a full period ahead. That happens
  // for a silent device as well, so it does not come up as due on every tick.
  void report_drive(std::size_t i) {
    Messages m;
    {
      std::lock_guard lock(mutex_);
      m = drive_messages(drives_[i]);
      drives_[i].io.next_report = Clock::now() + report_period();
    }
    send(std::move(m), &Field::drive_io, i);
  }
  void report_controller(std::size_t i) {
    Messages m;
    {
      std::lock_guard lock(mutex_);
      m = controller_messages(controllers_[i]);
      controllers_[i].io.next_report = Clock::now() + report_period();
    }
    send(std::move(m), &Field::controller_io, i);
  }
  void report_meter(std::size_t i) {
    Messages m;
    {
      std::lock_guard lock(mutex_);
      m = meter_messages(meters_[i]);
      meters_[i].io.next_report = Clock::now() + report_period();
    }
    send(std::move(m), &Field::meter_io, i);
  }

  static void remember(Reporting& r, const std::string& topic, const std::string& payload,
                       const Applied& applied) {
    ++r.commands;
    r.received[topic] = payload;
    r.history.push_back(json{{"topic", topic},
                             {"payload", payload},
                             {"accepted", applied.accepted},
                             {"note", applied.note}});
    while (r.history.size() > kHistory) r.history.pop_front();
  }

  // A message on a command topic, on the io thread. The device reports its
  // state at once, so that a command's effect shows without waiting.
  void command(const std::string& topic, const std::string& payload) {
    // Collects the affected devices and reports them after the mutex is released, since
    // report_drive() and report_controller() lock it themselves. The loops do not stop at the
    // first match, so devices that share a command topic all receive the command.
    std::vector<std::size_t> drives, controllers;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < drives_.size(); ++i) {
        const auto& t = drives_[i].spec.topics;
        if (topic != t.frequency_set && topic != t.start_set && topic != t.reset_set) continue;
        Applied applied = drive_command(drives_[i].spec, drives_[i].state, topic, payload);
        remember(drives_[i].io, topic, payload, applied);
        drives.push_back(i);
      }
      for (std::size_t i = 0; i < controllers_.size(); ++i) {
        auto& c = controllers_[i];
        const auto& t = c.spec.topics;
        if (topic != t.enabled_set && topic != t.target_temperature_set &&
            topic != t.proportional_coefficient_set && topic != t.integral_coefficient_set &&
            topic != t.differential_coefficient_set)
          continue;
        // Only a change of enabled has side effects; a repeated "1" leaves the accumulated sum
        // alone. Switching on starts the sum from the drive's present output, so the regulation
        // continues from the speed the fan already has. Switching off clears the reference the
        // controller had set on the drive.
        bool was = c.state.enabled;
        Applied applied = controller_command(c.state, t, topic, payload);
        if (!was && c.state.enabled) c.state.accumulated = drives_[c.drive].state.output;
        if (was && !c.state.enabled) drives_[c.drive].state.automatic.reset();
        remember(c.io, topic, payload, applied);
        controllers.push_back(i);
      }
    }
    for (auto i : drives) report_drive(i);
    for (auto i : controllers) report_controller(i);
  }

  awaitable<void> equipment_tick() {
    // Each pass advances the simulation by this fixed amount, whatever time has really passed. It
    // has to match the 100 ms added to next below.
    constexpr double kStep = 0.1;  // s of simulated time per tick
    asio::steady_timer timer(io_);
    auto next = Clock::now();
    for (;;) {
      next += std::chrono::milliseconds(100);
      // A late pass is followed at once by another, but missed steps are not all made up. Due at
      // 10.0 and finished at 10.35, next becomes 10.1 and is moved to 10.35, so the simulated time
      // falls behind the clock.
      if (auto now = Clock::now(); next < now) next = now;
      timer.expires_at(next);
      auto [ec] = co_await timer.async_wait(tuple_awaitable);
      if (ec) co_return;
      std::vector<std::size_t> due_drives, due_controllers, due_meters;
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // Controllers step before drives, so a reference that a controller sets is followed by its
        // drive in the same step.
        for (auto& c : controllers_)
          controller_step(c.spec, c.state, drives_[c.drive].spec, drives_[c.drive].state, kStep);
        for (std::size_t i = 0; i < drives_.size(); ++i) {
          auto& d = drives_[i];
          // To count as settled, the output must have changed in this step and now equal the
          // reference; a drive resting at its reference is reported only when its period is over.
          // The comparison is exact, so it depends on drive_step() ending on the reference itself.
          double before = d.state.output;
          drive_step(d.spec, d.state, kStep);
          // Reaching the reference is a change worth reporting at once.
          bool settled = before != d.state.output &&
                         d.state.output == drive_reference(d.spec, d.state);
          if (settled || now >= d.io.next_report) due_drives.push_back(i);
        }
        for (std::size_t i = 0; i < controllers_.size(); ++i)
          if (now >= controllers_[i].io.next_report) due_controllers.push_back(i);
        for (std::size_t i = 0; i < meters_.size(); ++i) {
          auto& m = meters_[i];
          m.power = m.spec.power;
          if (m.spec.noise > 0)
            m.power += std::uniform_real_distribution<double>(-m.spec.noise, m.spec.noise)(m.rng);
          // kW times seconds divided by 3600 gives kWh: 50 kW for one step of 0.1 s adds about
          // 0.00139 kWh, and 36000 steps, one hour, add 50. A negative draw adds nothing, so the
          // energy does not run backwards here.
          m.total += std::max(m.power, 0.0) * kStep / 3600.0;
          if (now >= m.io.next_report) due_meters.push_back(i);
        }
      }
      for (auto i : due_drives) report_drive(i);
      for (auto i : due_controllers) report_controller(i);
      for (auto i : due_meters) report_meter(i);
    }
  }

  json describe_drive(std::size_t i) {  // mutex_ held
    const Drive& d = drives_[i];
    json j{{"name", d.spec.name},
           {"controller",
            d.controller ? json(controllers_[*d.controller].spec.name) : json(nullptr)},
           {"topics", topics_json(d.spec.topics)},
           {"min_frequency", d.spec.min_frequency},
           {"max_frequency", d.spec.max_frequency},
           {"run", d.state.run},
           {"setpoint", d.state.setpoint},
           {"automatic", d.state.automatic ? json(*d.state.automatic) : json(nullptr)},
           {"reference", drive_reference(d.spec, d.state)},
           {"frequency", d.state.output},
           {"mode", drive_mode(d.state)},
           {"current", drive_current(d.spec, d.state)},
           {"power", drive_power(d.spec, d.state)},
           {"error", d.state.fault}};
    describe_reporting(d.io, j);
    return j;
  }

  json describe_controller(std::size_t i) {  // mutex_ held
    const Controller& c = controllers_[i];
    const auto& s = c.state;
    json j{{"name", c.spec.name},
           {"drive", c.spec.drive},
           {"topics", topics_json(c.spec.topics)},
           {"enabled", s.enabled},
           {"target_temperature", s.target},
           {"proportional_coefficient", s.proportional},
           {"integral_coefficient", s.integral},
           {"differential_coefficient", s.differential},
           {"temperature", s.temperature},
           {"outside", s.outside},
           {"load", s.load},
           {"output", s.output}};
    describe_reporting(c.io, j);
    return j;
  }

  json describe_meter(std::size_t i) {  // mutex_ held
    const Meter& m = meters_[i];
    json j{{"name", m.spec.name},
           {"topic", m.spec.topic},
           {"ratio", m.spec.ratio},
           {"power", m.power},
           {"noise", m.spec.noise},
           {"total", m.total},
           {"reading", m.total / m.spec.ratio}};
    describe_reporting(m.io, j);
    // A meter takes no commands, so the three command fields that describe_reporting() adds are
    // removed.
    j.erase("received");
    j.erase("history");
    j.erase("commands");
    return j;
  }

  json equipment_list(const std::string& kind) {  // mutex_ held
    json list = json::array();
    if (kind == "drives")
      for (std::size_t i = 0; i < drives_.size(); ++i) list.push_back(describe_drive(i));
    if (kind == "controllers")
      for (std::size_t i = 0; i < controllers_.size(); ++i) list.push_back(describe_controller(i));
    if (kind == "meters")
      for (std::size_t i = 0; i < meters_.size(); ++i) list.push_back(describe_meter(i));
    return list;
  }

  template <class List>
  static std::optional<std::size_t> find_in(const List& list, const std::string& name) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].spec.name == name) return i;
    return std::nullopt;
  }

  // GET or POST /drives/NAME, /controllers/NAME, /meters/NAME.
  Answer equipment_route(const std::string& kind, const std::string& name, bool post,
                         const std::string& body) {
    std::optional<std::size_t> i;
    {
      std::lock_guard lock(mutex_);
      i = kind == "drives"        ? find_in(drives_, name)
          : kind == "controllers" ? find_in(controllers_, name)
                                  : find_in(meters_, name);
    }
    const std::string singular = kind == "drives" ? "drive"
                                 : kind == "controllers" ? "controller"
                                                         : "meter";
    if (!i) return error(404, "no " + singular + " named '" + name + "'");
    if (post) {
      // The numeric fields each kind accepts; "silent" and "publish" are accepted for all of them.
      // kind is one of the three names control() loops over, so at() finds its entry.
      static const std::map<std::string, std::vector<std::string>> numbers{
          {"drives", {"fault"}},
          {"controllers", {"temperature", "outside", "load"}},
          {"meters", {"power", "noise", "total"}}};
      DeviceChange change;
      if (auto problem = parse_device_change(body, numbers.at(kind), change); !problem.empty())
        return error(400, problem);
      // All numbers are checked before the first one is applied, so a refused request changes
      // nothing. 2.5 fails as a fault code because it differs from its floor. temperature and
      // outside may be negative.
      for (const auto& [key, value] : change.numbers) {
        if (key == "fault" && (value != std::floor(value) || value < 0 || value > 65535))
          return error(400, "fault must be a whole number 0-65535");
        if ((key == "load" || key == "power" || key == "noise" || key == "total") && value < 0)
          return error(400, key + " must be 0 or more");
      }
      {
        std::lock_guard lock(mutex_);
        Reporting* io = kind == "drives"        ? &drives_[*i].io
                        : kind == "controllers" ? &controllers_[*i].io
                                                : &meters_[*i].io;
        // Applied before the report below: {"silent": false, "publish": true} publishes at once,
        // while a fault set together with silence changes the drive but sends nothing.
        if (change.silent) io->silent = *change.silent;
        for (const auto& [key, value] : change.numbers) {
          if (key == "fault") {
            // A trip cuts the output at once; the report below shows it.
            drives_[*i].state.fault = static_cast<int>(value);
            if (value != 0) drives_[*i].state.output = 0;
          }
          if (key == "temperature") controllers_[*i].state.temperature = value;
          if (key == "outside") controllers_[*i].state.outside = value;
          if (key == "load") controllers_[*i].state.load = value;
          if (key == "power") meters_[*i].spec.power = value;
          if (key == "noise") meters_[*i].spec.noise = value;
          if (key == "total") meters_[*i].total = value;
        }
      }
      // A fault shows on the fault topic at once, as on a real drive.
      if (change.publish || change.numbers.count("fault")) {
        if (kind == "drives") report_drive(*i);
        if (kind == "controllers") report_controller(*i);
        if (kind == "meters") report_meter(*i);
      }
    }
    std::lock_guard lock(mutex_);
    if (kind == "drives") return Answer{200, describe_drive(*i)};
    if (kind == "controllers") return Answer{200, describe_controller(*i)};
    return Answer{200, describe_meter(*i)};
  }

  // --- control ---------------------------------------------------------------

  awaitable<void> control_accept() {
    // Accepts until the operation is aborted. Other errors, for example a lack of file
    // descriptors, are retried after 100 ms, as trying again at once could keep the only io thread
    // busy. Each connection gets a coroutine of its own, so a client waiting for a burst does not
    // hold up the others.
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
    // Lives across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser reads one message only, so every request gets a new one. A body over 1 MiB (1 <<
      // 20 bytes) makes the read fail, and the session ends without an answer.
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      stream.expires_after(60s);
      auto [ec, got] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) break;
      Request req = parser.release();
      // The deadline is lifted while the request is handled, as a burst may run for up to an hour;
      // it is set again for writing.
      stream.expires_never();
      Answer answer = co_await control(req);
      Response res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = answer.body.dump();
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to come after the body is filled in.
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
    // These totals cover sensor readings and raw publications; the equipment's messages are
    // counted only on each device. raw_published_ is atomic and read without the mutex. The link
    // is asked after the mutex is released.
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
                {"in_flight", link_.in_flight()},     {"burst_running", burst_running_.load()},
                {"subscribed", link_.subscribed()},   {"drives", drives_.size()},
                {"controllers", controllers_.size()}, {"meters", meters_.size()}};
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
    // Comes after the new values are in place and the mutex is free, so the reading already
    // follows the change.
    if (change.publish) publish_reading(i, false);
  }

  // Looks at the path first and the method after, so an unknown path gives 404 and a known one
  // with the wrong method 405. The mutex, where it is taken, is held up to co_return and never
  // across a co_await, as other coroutines on the same thread would then try to lock it a second
  // time.
  awaitable<Answer> control(const Request& req) {
    // Cuts off the query; without a question mark find() gives npos and the whole target is kept.
    // The next line turns "/sensors/" into "/sensors" but leaves "/" alone.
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
    if (path == "/equipment") {
      if (!get) co_return error(405, "use GET on /equipment");
      std::lock_guard lock(mutex_);
      co_return Answer{200, json{{"drives", equipment_list("drives")},
                                 {"controllers", equipment_list("controllers")},
                                 {"meters", equipment_list("meters")}}};
    }
    for (const std::string kind : {"drives", "controllers", "meters"}) {
      if (path == "/" + kind) {
        if (!get) co_return error(405, "use GET on " + path);
        std::lock_guard lock(mutex_);
        co_return Answer{200, equipment_list(kind)};
      }
      if (path.rfind("/" + kind + "/", 0) == 0) {
        if (!get && !post) co_return error(405, "use GET or POST on " + path);
        co_return equipment_route(kind, path.substr(kind.size() + 2), post, req.body());
      }
    }
    if (path == "/publish") {
      if (!post) co_return error(405, "use POST on /publish");
      co_return co_await publish_raw(req.body());
    }
    if (path == "/burst") {
      if (!post) co_return error(405, "use POST on /burst");
      co_return co_await burst(req.body());
    }
    co_return error(404, "no such resource: " + path +
                             " (/status, /sensors, /equipment, /drives, /controllers, /meters,"
                             " /publish, /burst)");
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
    // An empty payload is legitimate, so a missing one is told apart by the flag. With retain set,
    // MQTT uses an empty payload to delete the retained message.
    if (!have_payload) co_return error(400, "payload is required (\"\" for an empty one)");
    auto sent = link_.publish(topic, payload, qos, retain, Origin{});
    if (!sent.ok) co_return error(link_.connected() ? 500 : 503, sent.error);
    ++raw_published_;
    // QoS 0 has no acknowledgement in MQTT, so such a message counts as acknowledged once sent.
    bool acked = qos == 0;
    if (!acked) {
      // Polls every 2 ms with a timer, because the waiting calls of Link block and would stop the
      // io thread, with all timers and sessions on it. When the 10 s pass, the answer is still
      // 200, with acknowledged false.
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

  // Shared between the waiting coroutine and the burst thread. The thread writes result first and
  // done last, so the coroutine may read result without a lock once it sees done.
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
    // Leaving the key out means all sensors; an empty list is a mistake and is refused below. A
    // name listed twice is published twice per round.
    if (!j.contains("sensors"))
      for (std::size_t i = 0; i < sensors_.size(); ++i) job->sensors.push_back(i);
    if (job->sensors.empty()) co_return error(400, "no sensors to burst");
    bool expected = false;
    // Claims the flag in one step, after every check that can refuse the body, so a refusal cannot
    // leave it set. The burst thread clears it.
    if (!burst_running_.compare_exchange_strong(expected, true))
      co_return error(409, "a burst is already running");
    // run_burst() blocks while it waits for room, which the io thread cannot afford.
    // burst_running_ is cleared before done is set, so a client that has its answer can start the
    // next burst without its own old one causing a 409.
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
      // Each round sends one reading per sensor. k advances only after a successful publication,
      // so a reading refused by a dropped connection is tried again for the same sensor, each time
      // freshly drawn and counted in its skipped.
      for (std::size_t k = 0; k < job.sensors.size() && failure.empty();) {
        // Returns false only at the deadline, so this also covers a broker that stays away; the
        // time limit holds for sending and acknowledgements together.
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
    // wait_drained() looks at all unacknowledged messages of the link, the regular readings
    // included, so the burst's own counter decides. Slices of 10 ms make sure it is looked at
    // again in time.
    while (burst_acknowledged_ < sent && Clock::now() < deadline)
      link_.wait_drained(std::min(deadline, Clock::now() + 10ms));
    // Includes the wait for the acknowledgements: 5000 confirmed in 2.5 s give 2000 messages per
    // second.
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
    // A failed burst is still answered with 200; the text stands next to the counts reached so
    // far.
    if (!failure.empty()) job.result["error"] = failure;
  }

  asio::io_context& io_;
  const Options& options_;
  Link link_;
  std::unique_ptr<tcp::acceptor> control_;
  std::mutex mutex_;  // the sensors' and equipment's live state, raw_acknowledged_
  std::vector<Sensor> sensors_;
  std::vector<Drive> drives_;
  std::vector<Controller> controllers_;
  std::vector<Meter> meters_;
  std::uint64_t raw_acknowledged_ = 0;
  std::atomic<std::uint64_t> raw_published_{0};
  std::atomic<std::uint64_t> burst_acknowledged_{0};
  std::atomic<bool> burst_running_{false};
};

}  // namespace

// The order matters. Listening comes first, so that the ready line can name the real control port
// and a port in use ends the program with 1 before the link is started. The ready line is printed
// before connecting and therefore precedes the first connection message. Readings start last.
// io.run() then holds the calling thread until SIGINT or SIGTERM stops it. SIGPIPE is ignored,
// because writing to a connection closed by the other side would otherwise end the process.
int run_field(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  // One thread runs this io_context, so posted commands are handled one after another; 1 is the
  // matching concurrency hint.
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
            << " readings/s each, " << options.equipment.drives.size() << " drives, "
            << options.equipment.controllers.size() << " controllers, "
            << options.equipment.meters.size() << " meters, broker " << options.broker_host << ":" << options.broker_port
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
  // Ends the process without destructors or exit handlers, which also means no automatic flush;
  // that is why cout is flushed just before. The exit code is 0, as a stop by signal is the normal
  // end.
  std::_Exit(0);
}

}  // namespace velkor::fieldsim
