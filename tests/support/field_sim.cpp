/*
 * Turns FieldSimOptions into a command line, runs the simulator as a child Process and drives it
 * over HTTP on a loopback control port. The constructor waits for the ready line first and then,
 * if asked, polls through wait_connected(), because the control interface can answer before the
 * broker connection exists. The JSON calls share control() for the exchange and ok_json() for the
 * status check. They need the child running, so they belong before stop().
 */
#include "support/field_sim.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace velkor::testing {

FieldSim::FieldSim(FieldSimOptions options) {
  // A free port can be taken between the check and the bind: try again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    // std::to_string writes a double with six decimals, so a rate of 0.5 is passed as "0.500000".
    std::vector<std::string> args{"--broker",  "127.0.0.1:" + std::to_string(options.broker_port),
                                  "--control", "127.0.0.1:" + std::to_string(port_),
                                  "--rate",    std::to_string(options.rate)};
    // A count of 0 or an empty prefix leaves its flag out altogether, so the simulator decides
    // what applies then.
    if (options.per_kind > 0)
      args.insert(args.end(), {"--per-kind", std::to_string(options.per_kind)});
    if (!options.prefix.empty()) args.insert(args.end(), {"--prefix", options.prefix});
    // The flag is repeated for each entry: two sensors give "--sensor A --sensor B", in the order
    // of the vector.
    for (const auto& s : options.sensors) args.insert(args.end(), {"--sensor", s});
    if (options.stopped) args.push_back("--stopped");
    if (options.drives > 0) args.insert(args.end(), {"--drives", std::to_string(options.drives)});
    if (options.meters > 0) args.insert(args.end(), {"--meters", std::to_string(options.meters)});
    if (options.state_rate > 0)
      args.insert(args.end(), {"--state-rate", std::to_string(options.state_rate)});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    process_ = std::make_unique<Process>(FIELD_SIM_PATH, args, std::map<std::string, std::string>{},
                                         dir_.path());
    if (wait_for_text(process_->out_file(), "field-sim ready", 30s)) {
      // Uses the default arguments: one connection within 30 s. If this throws, the destructor of
      // this object does not run, but the members are still destroyed: process_ first, which kills
      // the child, then dir_ with its output files.
      if (options.wait_connected && !wait_connected())
        throw std::runtime_error("field-sim did not connect to its broker: " + process_->out());
      return;
    }
    auto status = process_->wait(2s);
    std::string err = process_->err();
    // Another attempt makes sense only when the child has ended and its error text holds "for
    // control"; a child still running or a different message would gain nothing from a new port.
    if (!status || err.find("for control") == std::string::npos)
      throw std::runtime_error("field-sim did not start: " + err);
  }
  throw std::runtime_error("field-sim found no free control port: " + process_->err());
}

FieldSim::~FieldSim() {
  stop();
}

std::optional<int> FieldSim::stop() {
  // The destructor calls this again after an explicit stop(); the flag keeps that call from
  // signalling and waiting a second time.
  if (stopped_) return std::nullopt;
  stopped_ = true;
  process_->signal(SIGTERM);
  return process_->wait(10s);  // otherwise Process's destructor kills it
}

HttpReply FieldSim::control(http::verb verb, const std::string& target, const std::string& body) {
  return http_request(port_, verb, target, body, body.empty() ? "" : "application/json");
}

// The connection count lets a test wait for a reconnect: if one connection was made before a
// broker restart, passing 2 does not return on the old connection's state. The status is read
// before the clock, so even a zero timeout checks once. A failed exchange or a status other than
// 200 leaves as an exception, not as false.
bool FieldSim::wait_connected(int connections, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = status();
    if (s["connected"].get<bool>() && s["subscribed"].get<bool>() &&
        s["connections"].get<int>() >= connections)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {
nlohmann::json ok_json(const HttpReply& reply, const std::string& what) {
  if (reply.status != 200)
    throw std::runtime_error(what + ": " + std::to_string(reply.status) + " " + reply.body);
  return reply.json();
}
}  // namespace

nlohmann::json FieldSim::status() {
  return ok_json(control(http::verb::get, "/status"), "GET /status");
}

nlohmann::json FieldSim::sensors() {
  return ok_json(control(http::verb::get, "/sensors"), "GET /sensors");
}

nlohmann::json FieldSim::sensor(const std::string& name) {
  return ok_json(control(http::verb::get, "/sensors/" + name), "GET /sensors/" + name);
}

nlohmann::json FieldSim::set(const std::string& name, const nlohmann::json& change) {
  return ok_json(control(http::verb::post, "/sensors/" + name, change.dump()),
                 "POST /sensors/" + name);
}

nlohmann::json FieldSim::set_all(const nlohmann::json& change) {
  return ok_json(control(http::verb::post, "/sensors", change.dump()), "POST /sensors");
}

nlohmann::json FieldSim::publish(const std::string& topic, const std::string& payload) {
  // Building the body as JSON escapes quotes and line breaks in the payload, so the text can
  // itself be JSON.
  nlohmann::json body{{"topic", topic}, {"payload", payload}};
  return ok_json(control(http::verb::post, "/publish", body.dump()), "POST /publish");
}

nlohmann::json FieldSim::burst(const nlohmann::json& request) {
  return ok_json(control(http::verb::post, "/burst", request.dump()), "POST /burst");
}

nlohmann::json FieldSim::equipment() {
  return ok_json(control(http::verb::get, "/equipment"), "GET /equipment");
}

nlohmann::json FieldSim::device(const std::string& kind, const std::string& name) {
  // Kind and name enter the path unescaped: "drives" and "d1" give "/drives/d1". The same string
  // serves the error message.
  const std::string target = "/" + kind + "/" + name;
  return ok_json(control(http::verb::get, target), "GET " + target);
}

nlohmann::json FieldSim::set_device(const std::string& kind, const std::string& name,
                                    const nlohmann::json& change) {
  const std::string target = "/" + kind + "/" + name;
  return ok_json(control(http::verb::post, target, change.dump()), "POST " + target);
}

}  // namespace velkor::testing
