/*
 * Runs the simulator binary as a child Process with its output in a TempDir, waits for its ready
 * line and then talks to it over HTTP on the port picked at start. miners(), miner() and set() all
 * go through control(), and ok_json() turns a status other than 200 into an exception. These calls
 * need the child running, so they belong before stop().
 */
#include "support/farm_sim.h"

#include <signal.h>

#include <stdexcept>

namespace velkor::testing {

FarmSim::FarmSim(FarmSimOptions options) {
  // A free port can be taken between the check and the bind: try again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    std::vector<std::string> args{
        "--count",   std::to_string(options.count),        "--first",           options.first,
        "--control", "127.0.0.1:" + std::to_string(port_), "--outlier-percent", "0"};
    if (!options.mix.empty()) args.insert(args.end(), {"--mix", options.mix});
    if (!options.latency.empty()) args.insert(args.end(), {"--latency-ms", options.latency});
    if (!options.password.empty()) args.insert(args.end(), {"--password", options.password});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    // Process numbers its output files anew each time, so the wait below cannot match text left by
    // an earlier attempt.
    process_ = std::make_unique<Process>(FARM_SIM_PATH, args, std::map<std::string, std::string>{},
                                         dir_.path());
    if (wait_for_text(process_->out_file(), "farm-sim ready", 30s)) return;
    // Without the ready line, only a child that has ended with "for control" in its error text
    // gets another attempt on a new port. One still running after these two seconds, or ended with
    // other text, makes the constructor throw.
    auto status = process_->wait(2s);
    std::string err = process_->err();
    if (!status || err.find("for control") == std::string::npos)
      throw std::runtime_error("farm-sim did not start: " + err);
  }
  throw std::runtime_error("farm-sim found no free control port: " + process_->err());
}

FarmSim::~FarmSim() {
  stop();
}

std::optional<int> FarmSim::stop() {
  // Makes the destructor's call harmless after an explicit stop(): the second call sends no signal
  // and returns nullopt.
  if (stopped_) return std::nullopt;
  stopped_ = true;
  process_->signal(SIGTERM);
  auto status = process_->wait(10s);
  // Otherwise Process's destructor kills it.
  return status;
}

HttpReply FarmSim::control(http::verb verb, const std::string& target, const std::string& body) {
  return http_request(port_, verb, target, body, body.empty() ? "" : "application/json");
}

namespace {
nlohmann::json ok_json(const HttpReply& reply, const std::string& what) {
  if (reply.status != 200)
    throw std::runtime_error(what + ": " + std::to_string(reply.status) + " " + reply.body);
  return reply.json();
}
}  // namespace

nlohmann::json FarmSim::miners() {
  return ok_json(control(http::verb::get, "/miners"), "GET /miners");
}

nlohmann::json FarmSim::miner(const std::string& ip) {
  return ok_json(control(http::verb::get, "/miners/" + ip), "GET /miners/" + ip);
}

nlohmann::json FarmSim::set(const std::string& ip, const nlohmann::json& changes) {
  return ok_json(control(http::verb::post, "/miners/" + ip, changes.dump()), "POST /miners/" + ip);
}

}  // namespace velkor::testing
