#include "miners/drivers/generic_cgminer.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include "miners/drivers/cgminer_common.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

// Functions here return references to JSON, so "nothing there" needs an object that outlives the
// call.
const json kNull;

const std::vector<std::string> kReports = {"summary", "pools", "devs"};

}  // namespace

awaitable<void> run_all(std::vector<std::function<awaitable<void>()>> tasks) {
  if (tasks.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  struct State {
    // The signals are created in one go and the vector never grows, because each spawned task
    // keeps a slot that refers to its element. `pending` starts at the full count, so a task that
    // ends early cannot bring it to zero while others are still to be spawned.
    State(asio::any_io_executor ex, std::size_t n) : pending(n), done(ex), cancels(n) {}
    std::exception_ptr failure;
    std::size_t pending;
    asio::steady_timer done;
    std::vector<asio::cancellation_signal> cancels;  // one per task
  };
  auto state = std::make_shared<State>(executor, tasks.size());
  // The timer never expires by itself; it serves as an event that the last task to end sets off by
  // cancelling it.
  state->done.expires_at(asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(
        executor,
        [task = std::move(tasks[i]), state]() -> awaitable<void> {
          try {
            co_await task();
          } catch (...) {
            // A failure is only recorded. The other tasks run on to their end, and later failures
            // are dropped.
            if (!state->failure) state->failure = std::current_exception();
          }
        },
        asio::bind_cancellation_slot(state->cancels[i].slot(), [state](std::exception_ptr) {
          if (--state->pending == 0) state->done.cancel();
        }));
  }
  // The tasks write into the caller's frame, so every one is waited for,
  // even when this coroutine is cancelled: then the cancellation is passed
  // on to each task, which ends at its next wait. A cancelled coroutine may
  // await nothing unless it stops throwing on cancellation for the while.
  bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool passed_on = false;
  boost::system::error_code ec;
  // The count is checked before each wait because cancelling a timer wakes only a wait already
  // under way: if the last task ended earlier, waiting now would never return.
  while (state->pending > 0) {
    // The error code is not looked at, since the last task's cancel and a cancellation of this
    // coroutine both end the wait early. The count and the cancellation state tell them apart.
    co_await state->done.async_wait(asio::redirect_error(use_awaitable, ec));
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none && !passed_on) {
      passed_on = true;
      // Sent once only; the loop then goes back to waiting until the tasks have really ended.
      for (auto& cancel : state->cancels) cancel.emit(asio::cancellation_type::terminal);
    }
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  // Cancellation takes precedence over a recorded failure, which may be no more than a task's own
  // aborted wait.
  if (passed_on) throw boost::system::system_error(asio::error::operation_aborted);
  if (state->failure) std::rethrow_exception(state->failure);
}

// The result refers into the argument or to the shared null, so the argument must outlive it; do
// not pass a temporary.
const json& version_element(const json& version) {
  if (!version.is_object()) return kNull;
  if (version.contains("VERSION")) return section_first(version, "VERSION");
  return version;
}

JsonView version_element(JsonView version) {
  if (!version.is_object()) return JsonView();
  if (version.contains("VERSION")) return section_first(version, "VERSION");
  return version;
}

MinerApiError unsupported_command(const std::string& ip, const std::string& make,
                                  const std::string& firmware, const std::string& action,
                                  const std::string& why) {
  return MinerApiError(ip + ": " + make + " (" + firmware + "): " + action + " is not supported (" +
                       why + ")");
}

template <class Json>
CgminerIdentity cgminer_identity(const Json& version) {
  CgminerIdentity id;
  const auto& info = version_element(version);
  std::string type = text_at(info, "Type").value_or("");
  if (type.empty()) type = text_at(info, "PROD").value_or("");
  std::string low = lower(type);
  if (low.find("avalon") != std::string::npos) {
    id.make = "Avalon";
    id.firmware = "Stock";
    id.model = model_alone(type);
  } else if (auto at = low.find("hiveon"); at != std::string::npos) {
    id.make = "Antminer";
    id.firmware = "Hiveon";
    // "Antminer S19j Pro Hiveon" / "Antminer S19 (Hiveon 1.0)": the model
    // is what comes before the firmware's name.
    std::string model = trim(type.substr(0, at));
    if (!model.empty() && model.back() == '(') model = trim(model.substr(0, model.size() - 1));
    id.model = model_alone(model);
  } else if (low.rfind("antminer", 0) == 0) {
    id.make = "Antminer";
    id.model = model_alone(type);
  } else if (!type.empty()) {
    // No make to show beside it: the type stays whole.
    id.model = type;
  }
  return id;
}

template CgminerIdentity cgminer_identity<json>(const json&);
template CgminerIdentity cgminer_identity<JsonView>(const JsonView&);

std::vector<BoardFigure> devs_boards(JsonView devs_envelope) {
  std::vector<BoardFigure> boards;
  for (const auto& dev : section_list(devs_envelope, "DEVS")) {
    BoardFigure b;
    b.slot = static_cast<std::int64_t>(boards.size());
    if (auto mhs = number_at(dev, "MHS 5s"))
      b.hashrate = *mhs * 1e6;
    else if (auto av = number_at(dev, "MHS av"))
      b.hashrate = *av * 1e6;
    b.temp = integer_at(dev, "Temperature");
    if (auto status = text_at(dev, "Status"))
      b.active = *status == "Alive" && b.hashrate.value_or(0) > 0;
    boards.push_back(std::move(b));
  }
  return boards;
}

MinerReading generic_cgminer_reading(const GenericCgminerReplyViews& replies) {
  auto section = [&](const char* name) {
    auto it = replies.rpc.find(name);
    return it == replies.rpc.end() ? JsonView() : it->second;
  };
  CgminerIdentity id = cgminer_identity(replies.version);
  const JsonView info = version_element(replies.version);
  const JsonView summary = section_first(section("summary"), "SUMMARY");

  MinerReading r;
  r.make = id.make;
  r.firmware = id.firmware;
  r.model = id.model;
  r.api_ver = text_at(info, "API");
  r.fw_ver = text_at(info, "Miner");
  if (!r.fw_ver) r.fw_ver = text_at(info, "CGMiner");
  if (!r.fw_ver) r.fw_ver = text_at(info, "BMMiner");
  if (auto mac = text_at(info, "MAC")) r.mac = normalize_mac(*mac);
  r.uptime = integer_at(summary, "Elapsed");
  r.hashrate = summary_hashrate(summary);
  r.hashboards = devs_boards(section("devs"));
  r.pools = pool_figures(section("pools"));
  if (r.hashrate) r.is_mining = *r.hashrate > 0;
  return r;
}

MinerReading reading_of_trees(const CgminerReports& trees, CgminerReading reading) {
  TreeDocuments read;
  CgminerReportViews views;
  views.version = read(trees.version);
  views.rpc = read(trees.rpc);
  return reading(views);
}

awaitable<BoxedReading> read_reports(RpcTarget target, std::vector<std::string> commands,
                                     const std::string& version, CgminerReading reading,
                                     std::string ip) {
  KeptReports kept = co_await rpc_reports_kept(target, std::move(commands));
  // From here to the reading nothing waits: the documents live only while
  // the reading is built.
  const JsonDocument version_reply = reply_document(version);
  const KeptReports::Sections sections = kept.take_sections();
  CgminerReportViews replies;
  replies.version = version_reply.root();
  replies.rpc = sections.by_command();
  co_return finished_reading(reading(replies), std::move(ip));
}

MinerReading generic_cgminer_reading(const GenericCgminerReplies& replies) {
  return reading_of_trees(replies, generic_cgminer_reading);
}

GenericCgminerHandle::GenericCgminerHandle(std::string ip, AccessOptions options,
                                           std::string version)
    : MinerHandle(std::move(ip), std::move(options)),
      version_(std::move(version)),
      identity_(cgminer_identity(reply_document(version_).root())) {}

awaitable<BoxedReading> GenericCgminerHandle::read() {
  return read_reports(rpc(), kReports, version_, generic_cgminer_reading, ip_);
}

awaitable<bool> GenericCgminerHandle::is_mining() {
  json summary = co_await rpc_command(rpc(), "summary");
  co_return summary_hashrate(section_first(summary, "SUMMARY")).value_or(0) > 0;
}

awaitable<bool> GenericCgminerHandle::is_sleeping() {
  co_return false;
}

MinerApiError GenericCgminerHandle::unsupported(const std::string& action) const {
  return unsupported_command(ip_, identity_.make, identity_.firmware, action,
                             "the agent has no control interface for this firmware");
}

awaitable<void> GenericCgminerHandle::stop_mining() {
  throw unsupported("stopping mining");
  // Never reached, but it makes this function a coroutine, so the error is thrown when the caller
  // awaits the command and not at the call itself. The commands below do the same.
  co_return;
}

awaitable<void> GenericCgminerHandle::resume_mining() {
  throw unsupported("resuming mining");
  co_return;
}

awaitable<void> GenericCgminerHandle::reboot() {
  throw unsupported("rebooting");
  co_return;
}

awaitable<void> GenericCgminerHandle::fault_light(bool on) {
  throw unsupported(on ? "switching the fault light on" : "switching the fault light off");
  co_return;
}

std::unique_ptr<MinerHandle> make_generic_cgminer(std::string ip, AccessOptions options,
                                                  std::string version) {
  return std::make_unique<GenericCgminerHandle>(std::move(ip), std::move(options),
                                                std::move(version));
}

}  // namespace velkor::miners
