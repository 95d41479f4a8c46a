/*
 * Each turn of the collector loop fetches the ready jobs, starts a process_job coroutine for each
 * and sleeps once the last has ended. A job is matched to the command table by its type, gets its
 * password from a blocking lookup run off the loop, waits for a slot and then sends its command,
 * with live status updates around it. The outcome settles the job in the queue: removal, or one
 * more counted attempt. The jobs share the slots, which change hands without a lock because that
 * code stays on the loop's thread. Command failures surface as CommandError texts, which
 * process_job logs rather than passes on.
 */
#include "workers/jobs_executor.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/ip_address.h"
#include "db/subnetworks_repository.h"
#include "http/offload.h"
#include "miners/cgminer_api.h"
#include "workers/worker_frame.h"

namespace velkor::workers {

using miners::MinerStatus;
using Job = live::RedisMinersJobsHandler::Job;

// ---------------------------------------------------------------------------
// Slots

JobSlots::Slot& JobSlots::Slot::operator=(Slot&& other) noexcept {
  // Without this check a self-assignment would release the slot and then read back a null owner,
  // so the holder would go on working with no slot.
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void JobSlots::Slot::reset() {
  // owner_ is cleared before release() runs, so a slot is given back once however often reset() is
  // called, the destructor's call included. An empty Slot does nothing.
  if (owner_) std::exchange(owner_, nullptr)->release();
}

// free_ rises only when nobody waits. With all 40 slots taken and one waiter queued, a release
// leaves free_ at 0 and the waiter holds the fortieth slot.
void JobSlots::release() {
  // The slot passes straight to the longest waiter, so a newcomer that
  // arrives before the waiter resumes cannot take it.
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    // The flag is set before the cancel because the woken coroutine sees operation_aborted either
    // way and can tell a grant from a cancelled wait only by granted.
    next->granted = true;
    next->timer->cancel();
    return;
  }
  ++free_;
}

awaitable<JobSlots::Slot> JobSlots::acquire() {
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return Slot(this);
  }
  auto executor = co_await asio::this_coro::executor;
  // The clock's maximum means the timer does not expire by itself; it is only something for
  // release() to cancel.
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  Waiter waiter{&timer};
  auto place = waiters_.insert(waiters_.end(), &waiter);
  // However this wait ends (cancelled, or its frame destroyed with the event
  // loop), a waiter still queued leaves the queue and a slot granted but not
  // yet handed out goes back.
  struct Leave {
    JobSlots* self;
    Waiter* waiter;
    std::list<Waiter*>::iterator place;
    bool handed_out = false;
    // Being declared after timer and waiter, leave is destroyed before them, so the queue is never
    // left with a pointer into a dead frame. A granted entry must not be erased here, since
    // release() has already popped it.
    ~Leave() {
      if (!waiter->granted)
        self->waiters_.erase(place);
      else if (!handed_out)
        self->release();
    }
  } leave{this, &waiter, place};
  // A grant ends the loop even though ec holds operation_aborted. The same code without a grant
  // means that the wait itself was cancelled, and it becomes an exception.
  while (!waiter.granted) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!waiter.granted && ec == asio::error::operation_aborted)
      throw boost::system::system_error(ec, "waiting for a job slot");
  }
  // From here the returned Slot has the duty to give the slot back; without the flag, Leave would
  // release it a second time.
  leave.handed_out = true;
  co_return Slot(this);
}

// ---------------------------------------------------------------------------
// Password lookup

namespace {

std::string trim(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// An address as its bytes: 4 for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int length = 0;
};

// Text that passes neither check gives none. to_bytes() puts the most significant byte first,
// which is what lets contains() compare prefixes from index 0 upwards.
std::optional<Address> parse_address(std::string_view text) {
  Address out;
  boost::system::error_code ec;
  if (is_valid_ipv4_strict(text)) {
    auto v4 = asio::ip::make_address_v4(std::string(text), ec);
    if (ec) return std::nullopt;
    auto b = v4.to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.length = 4;
    return out;
  }
  if (is_valid_ipv6(text)) {
    auto v6 = asio::ip::make_address_v6(std::string(text), ec);
    if (ec) return std::nullopt;
    auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.length = 16;
    return out;
  }
  return std::nullopt;
}

struct Network {
  Address base;  // host bits are left as written; contains() ignores them
  int prefix = 0;

  bool contains(const Address& a) const {
    if (a.length != base.length) return false;
    int whole = prefix / 8, rest = prefix % 8;
    for (int i = 0; i < whole; ++i)
      if (a.bytes[i] != base.bytes[i]) return false;
    // Returns before bytes[whole] is read, which for a /128 would be index 16, past the end of the
    // array. A /0 also ends here and contains every address of its family.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.bytes[whole] & mask) == (base.bytes[whole] & mask);
  }
};

// A network in prefix notation whose host bits may be set (10.0.0.5/24 is
// 10.0.0.0/24), an IPv4 network with a netmask or host mask after the "/",
// or a single address (a network of one).
std::optional<Network> parse_network(std::string_view raw) {
  std::string text = trim(raw);
  auto slash = text.find('/');
  std::string address = text.substr(0, slash);
  auto base = parse_address(address);
  if (!base) return std::nullopt;
  const int bits = base->length * 8;
  Network net{*base, bits};
  if (slash == std::string::npos) return net;

  std::string prefix = text.substr(slash + 1);
  // Three digits at most keep std::stoi within the range of int. Leading zeros are accepted, so
  // "024" is 24, while "64" passes here but is refused below for an IPv4 base.
  bool digits = !prefix.empty() && prefix.size() <= 3 &&
                prefix.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    int value = std::stoi(prefix);
    if (value > bits) return std::nullopt;
    net.prefix = value;
    return net;
  }
  if (base->length == 4 && is_valid_ipv4_strict(prefix)) {
    std::uint32_t mask = asio::ip::make_address_v4(prefix).to_uint();
    std::uint32_t inverted = ~mask;
    int ones = __builtin_popcount(mask);
    if ((inverted & (inverted + 1)) == 0) {  // ones from the top: a netmask
      net.prefix = ones;
      return net;
    }
    if ((mask & (mask + 1)) == 0) {  // ones from the bottom: a host mask
      net.prefix = 32 - ones;
      return net;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> get_password_for_ip(const std::string& ip, log::Logger& logger) {
  auto address = parse_address(ip);
  if (!address) {
    logger.error("Неверный IP адрес: " + ip);
    return std::nullopt;
  }
  for (const nlohmann::json& subnet : db::SubnetworksRepository::list_all()) {
    auto field = subnet.find("ip");
    if (field == subnet.end() || !field->is_string() || field->get<std::string>().empty()) continue;
    const std::string network_str = field->get<std::string>();
    auto network = parse_network(network_str);
    if (!network) {
      logger.error("Неверная подсеть в репозитории: " + network_str);
      continue;
    }
    if (!network->contains(*address)) continue;
    // The first containing subnet decides, even when it has no password.
    auto password = subnet.find("password");
    if (password == subnet.end() || !password->is_string()) return std::nullopt;
    std::string trimmed = trim(password->get<std::string>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// One row per command. unsuccessful is the text for a device call that returns false; api, runtime
// and other belong to the three handlers of run_command, in that order. All four are templates for
// fill().
struct CommandTexts {
  const char* job_type;
  awaitable<bool> (miners::MinerDevice::*operation)() const;
  std::optional<MinerStatus> status_after;  // none: stays "processing"
  const char* unsuccessful;
  const char* api;
  const char* runtime;
  const char* other;
};

// The command_* functions pick their row by index, so moving or inserting a row changes which
// command they send. process_job searches by job_type and does not depend on the order.
const std::array<CommandTexts, 5> kCommands = {{
    {"reboot", &miners::MinerDevice::set_reboot, std::nullopt,
     "Перезагрузка {ip} (job_id: {job_id}) завершилась неудачно",
     "Ошибка API при перезагрузке майнера {ip} (job_id: {job_id}): {err}",
     "RuntimeError при перезагрузке майнера {ip} (job_id: {job_id}): {err}",
     "Не удалось перезагрузить майнер {ip} (job_id: {job_id}): {err}"},
    {"sleep", &miners::MinerDevice::set_sleep, MinerStatus::SLEEP,
     "Перевод в сон {ip} (job_id: {job_id}) завершилась неудачно",
     "Ошибка API при переводе в сон {ip} (job_id: {job_id}): {err}",
     "RuntimeError при переводе в сон {ip} (job_id: {job_id}): {err}",
     "Не удалось перевести в сон {ip} (job_id: {job_id}): {err}"},
    {"resume", &miners::MinerDevice::set_resume, MinerStatus::STABLE,
     "Вывести из сна {ip} (job_id: {job_id}) завершилась неудачно",
     "Ошибка API при выводе из сна {ip} (job_id: {job_id}): {err}",
     "RuntimeError при выводе из сна {ip} (job_id: {job_id}): {err}",
     "Не удалось вывести из сна {ip} (job_id: {job_id}): {err}"},
    {"indicator_on", &miners::MinerDevice::set_led_indicator_on, std::nullopt,
     "Включение индикатора у {ip} (job_id: {job_id}) завершилась неудачно",
     "Ошибка API при включении индикатора у {ip} (job_id: {job_id}): {err}",
     "RuntimeError при включении индикатора у {ip} (job_id: {job_id}): {err}",
     "Не удалось включить индикатор у {ip} (job_id: {job_id}): {err}"},
    {"indicator_off", &miners::MinerDevice::set_led_indicator_off, std::nullopt,
     "Выключение индикатора у {ip} (job_id: {job_id}) завершилась неудачно",
     "Ошибка API при выключении индикатора у {ip} (job_id: {job_id}): {err}",
     "RuntimeError при выключении индикатора у {ip} (job_id: {job_id}): {err}",
     "Не удалось выключить индикатор у {ip} (job_id: {job_id}): {err}"},
}};

const CommandTexts* find_command(const std::string& job_type) {
  for (const auto& c : kCommands)
    if (job_type == c.job_type) return &c;
  return nullptr;
}

// One pass over the text, so a cause that happens to contain "{ip}" stays as
// it is.
std::string fill(std::string_view text, const std::string& ip, const std::string& job_id,
                 std::string_view err = {}) {
  std::string out;
  out.reserve(text.size() + ip.size() + job_id.size() + err.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      auto close = text.find('}', i);
      std::string_view name = text.substr(i + 1, close - i - 1);
      if (name == "ip")
        out += ip;
      else if (name == "job_id")
        out += job_id;
      else
        out += err;
      i = close + 1;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// The strings and options are taken by value so that they live in the coroutine frame across its
// suspensions; command and store are references and must outlive it.
awaitable<bool> run_command(const CommandTexts& command, std::string job_id, std::string ip,
                            std::optional<std::string> password, live::RedisMinersHandler& store,
                            JobsExecutorOptions options) {
  try {
    miners::MinerDevice device(ip, std::move(password), options.command_waits, options.access);
    try {
      co_await store.set_status(ip, MinerStatus::PROCESSING);
    } catch (const std::exception& e) {
      // This is thrown inside the outer try, so it meets the handlers at the end like a failure of
      // the device call does, and the command is not sent.
      throw CommandError("Ошибка при переводе статуса " + ip + " в PROCESSING: " + e.what());
    }
    bool done = co_await (device.*command.operation)();
    // The final status is written only after success. Reboot and the two indicator commands have
    // none, so this function leaves their miner at PROCESSING.
    if (done && command.status_after) {
      try {
        co_await store.set_status(ip, *command.status_after);
      } catch (const std::exception& e) {
        throw CommandError("Ошибка при переводе статуса " + ip + " в " +
                           miners::status_value(*command.status_after) + ": " + e.what());
      }
    }
    if (!done) throw CommandError(fill(command.unsuccessful, ip, job_id));
    co_return true;
  } catch (const miners::MinerApiError& e) {  // first: it is a runtime_error too
    throw CommandError(fill(command.api, ip, job_id, e.what()));
  } catch (const miners::CommandRuntimeError& e) {
    throw CommandError(fill(command.runtime, ip, job_id, e.what()));
  } catch (const std::exception& e) {
    throw CommandError(fill(command.other, ip, job_id, e.what()));
  }
}

}  // namespace

awaitable<bool> command_reboot(std::string job_id, std::string ip,
                               std::optional<std::string> password,
                               live::RedisMinersHandler& miners, JobsExecutorOptions options) {
  co_return co_await run_command(kCommands[0], std::move(job_id), std::move(ip),
                                 std::move(password), miners, std::move(options));
}

awaitable<bool> command_sleep(std::string job_id, std::string ip,
                              std::optional<std::string> password, live::RedisMinersHandler& miners,
                              JobsExecutorOptions options) {
  co_return co_await run_command(kCommands[1], std::move(job_id), std::move(ip),
                                 std::move(password), miners, std::move(options));
}

awaitable<bool> command_resume(std::string job_id, std::string ip,
                               std::optional<std::string> password,
                               live::RedisMinersHandler& miners, JobsExecutorOptions options) {
  co_return co_await run_command(kCommands[2], std::move(job_id), std::move(ip),
                                 std::move(password), miners, std::move(options));
}

awaitable<bool> command_indicator_on(std::string job_id, std::string ip,
                                     std::optional<std::string> password,
                                     live::RedisMinersHandler& miners,
                                     JobsExecutorOptions options) {
  co_return co_await run_command(kCommands[3], std::move(job_id), std::move(ip),
                                 std::move(password), miners, std::move(options));
}

awaitable<bool> command_indicator_off(std::string job_id, std::string ip,
                                      std::optional<std::string> password,
                                      live::RedisMinersHandler& miners,
                                      JobsExecutorOptions options) {
  co_return co_await run_command(kCommands[4], std::move(job_id), std::move(ip),
                                 std::move(password), miners, std::move(options));
}

// ---------------------------------------------------------------------------
// Jobs

namespace {

// A missing field reads as an empty string: a job without job_type is treated as an unknown type,
// and one without miner_ip skips the password lookup.
std::string field(const Job& job, const char* name) {
  auto it = job.find(name);
  return it == job.end() ? std::string() : it->second;
}

}  // namespace

// The job is owned by this frame, while queue and context are references, which run_all keeps
// valid by waiting for every job to end.
awaitable<void> process_job(Job job, live::RedisMinersJobsHandler& queue,
                            JobsExecutorContext& context) {
  log::Logger& logger = context.logger;
  const std::string job_id = field(job, "job_id");
  const std::string job_type = field(job, "job_type");
  const std::string ip = field(job, "miner_ip");
  // A failed removal or count leaves the job queued for the next turn; it is
  // logged so that a job that keeps coming back can be explained.
  auto queue_failure = [&](const std::exception& e) {
    logger.error("Не удалось обновить очередь для задачи " + job_id + " (" + ip + "): " + e.what());
  };

  const CommandTexts* command = find_command(job_type);
  if (!command) {
    logger.warning("Неизвестный тип задачи: " + job_type + " (job_id: " + job_id + ")");
    try {
      // Another turn would not find the type in the table either, so the job is removed at once
      // without counting an attempt.
      co_await queue.remove_job(job_id);
    } catch (const std::exception& e) {
      queue_failure(e);
    }
    co_return;
  }

  bool succeeded = false;
  try {
    std::optional<std::string> password;
    if (!ip.empty()) {
      // The registry may wait for a lock: read it off the event loop, and
      // before taking a slot so that a slow read holds none.
      auto lookup = [ip, &logger] { return get_password_for_ip(ip, logger); };
      password = co_await web::offload(std::move(lookup));
    }
    // The slot lives until the end of this try block, so it is given back before the queue is
    // updated, after a success and after an exception alike.
    JobSlots::Slot slot = co_await context.slots.acquire();
    try {
      succeeded = co_await run_command(*command, job_id, ip, std::move(password), context.miners,
                                       context.options);
    } catch (const CommandError& e) {
      logger.error("Ошибка при выполнении команды " + job_type + " (job_id=" + job_id +
                   ", ip=" + ip + "): " + e.what());
    }
  } catch (const std::exception& e) {
    // Includes a registry that cannot be read: the job counts as failed
    // rather than being retried for ever without a count.
    logger.error("Ошибка при обработке задачи (job_id: " + job_id + ", ip=" + ip +
                 "): " + e.what());
  }

  try {
    if (succeeded) {
      co_await queue.remove_job(job_id);
      logger.info("Задача " + job_id + " для " + ip + " выполнена и удалена из очереди");
      co_return;
    }
    // With MAX_JOB_ATTEMPTS at 3, a count of 1 or 2 leaves the job queued and a count of 3 removes
    // it. A failed command and a failed lookup both arrive here.
    std::int64_t attempts = co_await queue.increment_attempts(job_id);
    if (attempts == 0) {
      // Expired or removed by someone else while it ran: nothing left to count.
      logger.warning("Задача " + job_id + " для " + ip + " не выполнена и уже ушла из очереди");
    } else if (attempts >= MAX_JOB_ATTEMPTS) {
      co_await queue.remove_job(job_id);
      logger.error("Задача " + job_id + " для " + ip + " не выполнена после " +
                   std::to_string(attempts) + " попыток, удаляю из очереди");
    } else {
      logger.warning("Задача " + job_id + " для " + ip + " не выполнена (попытка " +
                     std::to_string(attempts) + "/" + std::to_string(MAX_JOB_ATTEMPTS) +
                     "), останется в очереди");
    }
  } catch (const std::exception& e) {
    queue_failure(e);
  }
}

namespace {

// Runs every job side by side and returns when the last has ended; one job's
// failure does not touch the others.
awaitable<void> run_all(std::vector<Job> jobs, live::RedisMinersJobsHandler& queue,
                        JobsExecutorContext& context) {
  auto executor = co_await asio::this_coro::executor;
  // All jobs are counted before the first starts, so an early finisher cannot bring the count to
  // zero while others are still to be spawned. With no jobs the wait below is skipped.
  std::size_t running = jobs.size();
  asio::steady_timer all_ended(executor, asio::steady_timer::time_point::max());
  for (Job& job : jobs) {
    // The completion handler ignores the exception it is given, so a job that throws still counts
    // as ended and cannot block the turn.
    asio::co_spawn(executor, process_job(std::move(job), queue, context),
                   [&running, &all_ended](std::exception_ptr) {
                     // An expiry in the past also releases a wait that has
                     // not started yet.
                     if (--running == 0)
                       all_ended.expires_at(asio::steady_timer::time_point::min());
                   });
  }
  // Never leave while a job still refers to this frame's queue and context.
  while (running > 0) {
    boost::system::error_code ec;
    // Moving the expiry aborts a wait in progress; ec absorbs that error, and the loop goes by the
    // count alone.
    co_await all_ended.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

awaitable<void> run_miners_jobs_collector(JobsExecutorContext& context) {
  auto executor = co_await asio::this_coro::executor;
  live::RedisMinersJobsHandler queue(executor);
  context.logger.info("Запуск процесса сбора и обработки задач майнеров");
  asio::steady_timer pause(executor);
  for (int turn = 0; !context.options.cycles || turn < *context.options.cycles; ++turn) {
    bool idle = false;
    try {
      // Every job whose time has come, in the queue's order; a delayed job
      // waits in the queue until then.
      std::vector<Job> jobs =
          co_await queue.get_ready_jobs(std::numeric_limits<std::size_t>::max());
      if (jobs.empty())
        idle = true;
      else
        co_await run_all(std::move(jobs), queue, context);
    } catch (const std::exception& e) {
      context.logger.error(std::string("Ошибка в основном цикле коллектора: ") + e.what());
    }
    // By default an empty queue is asked again after 1 s. After work or an error the pause is 10
    // s, because idle is still false when an exception leaves the try.
    pause.expires_after(idle ? context.options.empty_queue_pause : context.options.cycle_pause);
    // This wait stands outside the try, so cancelling it throws out of the loop and ends the
    // coroutine instead of being logged and repeated.
    co_await pause.async_wait(use_awaitable);
  }
}

// ---------------------------------------------------------------------------
// Process

int run_miners_jobs_collector_process() {
  log::Logger& logger = log::setup_logger("MinersJobs");
  // slots is declared before process and so destroyed after it: a coroutine frame that goes down
  // with process can still give its slot back.
  JobSlots slots(MAX_CONCURRENT_JOBS);
  WorkerProcess process(logger, {"Завершение процесса обработки задач (KeyboardInterrupt)",
                                 "Критическая ошибка в процессе обработки задач: "});
  std::optional<live::RedisMinersHandler> miners;
  std::optional<JobsExecutorContext> context;
  return process.run(
      [&] {
        miners.emplace(process.executor());
        context.emplace(JobsExecutorContext{logger, *miners, slots});
        return run_miners_jobs_collector(*context);
      },
      [] {
        // A registry read still running would resume into the stopped loop.
        web::blocking_pool().stop();
        web::blocking_pool().join();
      });
}

}  // namespace velkor::workers
