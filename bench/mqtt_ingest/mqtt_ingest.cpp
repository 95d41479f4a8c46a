// Sensor readings carried from a real broker into the series and the live
// values by the built agent, beside the raw single-row insert rate of SQLite
// on the same database file:
//
//   build/bench/mqtt_ingest --agent build/velkor-agent [--readings N] [--sensors S] [--folder F]
//
// It starts its own redis-server and mosquitto on free loopback ports,
// registers S current sensors (coefficient 10) and S temperature sensors in a
// fresh database, runs the whole agent, then:
// - raw: N single-row inserts into each series through a prepared statement,
//   one transaction each, in the agent's journal mode, on the same file;
// - carried: N readings published at once (QoS 1) round-robin over the
//   sensors' topics, timed from the first publication to the last row
//   counted in the series; the subscriber's CPU time and memory over it;
// - latency: a reading published, then GET /api/sensors/temperature polled
//   until it shows the new value; median and worst of 20;
// - equipment: N frequency-changer state messages carried into their series
//   the same way (S changers, each linked to a PID controller);
// - commands: C frequency commands posted to the API one after another and
//   received by an MQTT subscriber on the drives' command topics: commands
//   per second from the first POST to the last delivery, and each command's
//   time from its POST to its delivery (median, 99th percentile) with the
//   publisher's 1 s poll.
//
// The folder (default: a fresh one under /tmp) must be on the disk whose
// speed is wanted, not on a tmpfs.
#include <curl/curl.h>
#include <dirent.h>
#include <mosquitto.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/number_text.h"
#include "db/equipment_repository.h"
#include "db/schema.h"
#include "db/sensors_repository.h"
#include "db/sqlite.h"
#include "settings/settings_repository.h"

using namespace velkor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Binding to port 0 lets the kernel choose an unused port, which getsockname reads back. The
// socket is closed so that the server started later can take that port.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// Probes by connecting: success means something is listening there, and the connection is dropped
// straight away.
bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A child with its output in `log`, in a process group of its own.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
    }
    // putenv keeps the pointer it is given and does not copy the text. The strings live in the
    // child's copy of the caller's memory, which lasts until the exec.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // execvp needs a list ended by a null, and looks up a plain name such as "redis-server" in
    // PATH.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Only a failed exec gets here; the child must end now and not carry on as a second copy of
    // the benchmark.
    std::_Exit(127);
  }
  return pid;
}

// Asks the whole process group to end, waits up to 5 s (100 times 50 ms) for its leader, then
// kills the group. The first check matters because -1 stands for a process that was never started,
// and negating it would signal process 1.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    // With WNOHANG the call returns 0 while the process still runs, and its pid once it has ended
    // and been collected.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Tries for about 10 s (200 times 50 ms) and throws after that, so a server that fails to start
// ends the run with its name in the message.
void wait_port(int port, const char* what) {
  for (int i = 0; i < 200; ++i) {
    if (port_open(port)) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error(std::string(what) + " did not open its port");
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child of `parent` that runs the named agent process.
pid_t find_worker(pid_t parent, const std::string& process) {
  // The agent's processes are told apart by this variable in their environment, so the search
  // wants a direct child of the agent that carries exactly this entry.
  const std::string wanted = "VELKOR_PROCESS=" + process;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_all("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    // A process may end between the listing and this read, which leaves the text empty; it is
    // passed over.
    if (close == std::string::npos) continue;
    // The name before the last bracket may contain spaces, so the split starts after it: first the
    // state, then the parent's pid.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::string environ = read_all("/proc/" + name + "/environ");
    // The environment is a run of entries separated by zero bytes. Each one is compared whole, so
    // a longer name with the same beginning does not match.
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      if (environ.substr(at, end - at) == wanted) return std::stoi(name);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return -1;
}

// User plus system CPU seconds of a process.
double cpu_seconds(pid_t pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The text starts at field 3 of the stat line, so i is the field's own number: 14 is user time
  // and 15 system time, both in clock ticks.
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "VmRSS" or "VmHWM" in MiB.
double memory_mib(pid_t pid, const std::string& field) {
  std::istringstream status(read_all("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  // The kernel gives the figure in kB, hence the division: 51200 becomes 50 MiB. A field that is
  // not found reads as 0.
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

// Returns -1 when the query cannot be prepared or gives no row.
std::int64_t count_rows(sqlite3* db, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr);
  std::int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed and then thrown.
    std::string text = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(text);
  }
}

// Rows per second of single-row inserts into `table`, one transaction each.
double raw_insert_rate(sqlite3* db, const std::string& sql, std::int64_t sensor_id, int rows,
                       bool electrical) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  // No BEGIN is issued, so SQLite commits each insert by itself; that is what makes this a
  // single-row rate.
  const auto t0 = Clock::now();
  for (int i = 0; i < rows; ++i) {
    // The running position lets one loop fill both statements: the timestamp is parameter 6 with
    // the two electrical columns and parameter 4 without them.
    int k = 1;
    sqlite3_bind_text(st, k++, "bench/raw", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, k++, sensor_id);
    sqlite3_bind_double(st, k++, 20.0 + i % 10);
    if (electrical) {
      sqlite3_bind_double(st, k++, 200.0 + i % 10);
      sqlite3_bind_int64(st, k++, 10);
    }
    sqlite3_bind_text(st, k++, "2026-01-01 00:00:00.000000", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    // A statement must be reset before it can be bound and stepped again.
    sqlite3_reset(st);
  }
  const double rate = rows / seconds_since(t0);
  sqlite3_finalize(st);
  return rate;
}

// An MQTT client whose network traffic runs on the library's own thread, while publish() is called
// from the main thread.
struct Publisher {
  mosquitto* m = nullptr;
  std::atomic<long> acked{0};

  explicit Publisher(int port) {
    // The library keeps this pointer and hands it to the callbacks as self, so the object has to
    // stay where it is until the destructor has run.
    m = mosquitto_new("velkor-bench-publisher", true, this);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Lets up to 1000 QoS 1 messages wait for their acknowledgement together, so the round trip to
    // the broker does not set the pace.
    mosquitto_max_inflight_messages_set(m, 1000);
    mosquitto_publish_v5_callback_set(
        m, [](mosquitto*, void* self, int, int, const mosquitto_property*) {
          static_cast<Publisher*>(self)->acked++;
        });
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("publisher cannot connect");
    mosquitto_loop_start(m);
  }
  ~Publisher() {
    // The order matters: disconnecting makes the network thread finish, the unforced stop waits
    // for it to do so, and only then may the client be destroyed.
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
  void publish(const std::string& topic, const std::string& payload) {
    int rc;
    // When the library reports that it is out of memory, the same message is tried again after 1
    // ms so that no reading is lost; any other error throws.
    while ((rc = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, false)) == MOSQ_ERR_NOMEM)
      std::this_thread::sleep_for(1ms);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(mosquitto_strerror(rc));
  }
};

// A subscriber on the drives' command topics noting when each payload came.
struct CommandListener {
  mosquitto* m = nullptr;
  // Guards arrived, which the library's thread fills while the main thread looks things up.
  std::mutex mutex;
  std::map<std::string, Clock::time_point> arrived;  // payload -> first arrival
  std::atomic<bool> subscribed{false};

  CommandListener(int port, const std::string& pattern) {
    m = mosquitto_new("velkor-bench-drives", true, this);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(
        m, [](mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property*) {
          auto* me = static_cast<CommandListener*>(self);
          // The time is taken before the copy and the lock, so waiting for the mutex does not
          // lengthen the measured delay.
          const auto now = Clock::now();
          std::string payload(static_cast<const char*>(msg->payload),
                              static_cast<std::size_t>(msg->payloadlen));
          std::lock_guard lock(me->mutex);
          // emplace leaves an existing entry alone, so when QoS 1 delivers a message twice the
          // first arrival counts.
          me->arrived.emplace(std::move(payload), now);
        });
    mosquitto_subscribe_v5_callback_set(
        m, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
          static_cast<CommandListener*>(self)->subscribed = true;
        });
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("listener cannot connect");
    mosquitto_subscribe(m, nullptr, pattern.c_str(), 1);
    mosquitto_loop_start(m);
    // Waits up to 5 s for the broker to confirm the subscription, because a command published
    // before that would not reach this client.
    for (int i = 0; i < 100 && !subscribed; ++i) std::this_thread::sleep_for(50ms);
  }
  ~CommandListener() {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
  // Returns a copy of the time made under the lock, or nothing while the payload has not come.
  std::optional<Clock::time_point> at(const std::string& payload) {
    std::lock_guard lock(mutex);
    auto found = arrived.find(payload);
    if (found == arrived.end()) return std::nullopt;
    return found->second;
  }
};

// The CPU figure is a share of one core, so a process with several busy threads can pass 100; the
// memory is read at the end of the run.
struct Carried {
  double rate, cpu_percent, rss_mib;
};

// N readings over `topics`, until the series holds them all.
Carried carry(Publisher& publisher, sqlite3* db, const std::string& table,
              const std::vector<std::string>& topics, int readings, pid_t subscriber) {
  // Progress is measured against this count, so rows from an earlier run in the same table do not
  // matter.
  const std::int64_t before = count_rows(db, table);
  const double cpu0 = cpu_seconds(subscriber);
  const auto t0 = Clock::now();
  // Topics take turns and the values repeat every ten readings: with 20 topics, reading 13 goes to
  // topic 13 as "23.5".
  for (int i = 0; i < readings; ++i)
    publisher.publish(topics[static_cast<std::size_t>(i) % topics.size()],
                      std::to_string(20 + i % 10) + ".5");
  std::int64_t now = before;
  // Polls the table every 5 ms for at most 300 s. In WAL mode these counts read committed rows
  // without holding up the agent's writes.
  for (auto until = Clock::now() + 300s; Clock::now() < until;) {
    now = count_rows(db, table);
    if (now - before >= readings) break;
    std::this_thread::sleep_for(5ms);
  }
  // Covers publishing as well as storing, and may include up to one poll interval after the last
  // row.
  const double elapsed = seconds_since(t0);
  if (now - before < readings)
    throw std::runtime_error(table + ": only " + std::to_string(now - before) + " of " +
                             std::to_string(readings) + " rows arrived");
  // CPU seconds used over seconds passed: 1.5 s of CPU in a 2 s run is 75 percent.
  return {readings / elapsed, 100.0 * (cpu_seconds(subscriber) - cpu0) / elapsed,
          memory_mib(subscriber, "VmRSS")};
}

// libcurl may deliver an answer in several pieces, so each is appended. Returning fewer bytes than
// were given would make it abort the transfer.
size_t to_string_sink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Shares its handle with http_get, so it has to leave the handle ready for a plain GET. An HTTP
// error status still returns the answer's body; only a failed transfer returns an empty string.
std::string http_post(CURL* curl, const std::string& url, const std::string& json_body) {
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so json_body has to live until the transfer is done.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_string_sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  // The handle must let go of the header list before it is freed, and setting the POST fields
  // turned the request into a POST, which the next line undoes.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_slist_free_all(headers);
  return rc == CURLE_OK ? body : "";
}

std::string http_get(CURL* curl, const std::string& url) {
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_string_sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK) return "";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent, folder;
  int readings = 20000, sensors = 20, commands = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--agent") agent = argv[i + 1];
    else if (name == "--readings") readings = std::stoi(argv[i + 1]);
    else if (name == "--sensors") sensors = std::stoi(argv[i + 1]);
    else if (name == "--folder") folder = argv[i + 1];
    else if (name == "--commands") commands = std::stoi(argv[i + 1]);
  }
  if (agent.empty()) {
    std::fprintf(stderr,
                 "usage: mqtt_ingest --agent PATH [--readings N] [--sensors S] [--commands C] [--folder F]\n");
    return 2;
  }
  if (folder.empty()) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velkor-mqtt-bench-XXXXXX";
    folder = ::mkdtemp(tmpl);
  }
  std::filesystem::create_directories(folder);
  ::setenv("VELKOR_ROOT", folder.c_str(), 1);
  mosquitto_lib_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const int redis_port = free_port(), broker_port = free_port(), http_port = free_port();
  // Minus one marks a process not started yet; stop() leaves such a value alone, so the cleanup
  // works wherever the try block is left.
  pid_t redis = -1, broker = -1, agent_pid = -1;
  int status = 0;
  try {
    redis = spawn({"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(redis_port),
                   "--save", "", "--appendonly", "no"},
                  {}, folder + "/redis.log");
    // No limit on what the broker queues for a slow subscriber: the
    // benchmark publishes faster than anything stores.
    std::ofstream(folder + "/mosquitto.conf")
        << "listener " << broker_port << " 127.0.0.1\nallow_anonymous true\n"
        << "max_queued_messages 0\nmax_inflight_messages 0\npersistence false\n";
    // The configuration stream above was a temporary and is closed by now, so mosquitto reads a
    // complete file.
    broker = spawn({"mosquitto", "-c", folder + "/mosquitto.conf"}, {}, folder + "/mosquitto.log");
    wait_port(redis_port, "redis-server");
    wait_port(broker_port, "mosquitto");

    // The tables, sensors and settings are created in this process, before the agent starts, and
    // VELKOR_ROOT already points to the benchmark's folder.
    db::init_db();
    std::vector<std::string> current_topics, temperature_topics;
    const auto group = db::SensorTemperatureGroupsRepository::create("bench", 18, 28, 10, 35);
    std::int64_t first_current = 0, first_temperature = 0;
    for (int i = 0; i < sensors; ++i) {
      current_topics.push_back("bench/current/" + std::to_string(i));
      temperature_topics.push_back("bench/temperature/" + std::to_string(i));
      auto c = db::SensorCurrentRepository::create(true, "c" + std::to_string(i),
                                                   current_topics.back(), 10);
      auto t = db::SensorTemperatureRepository::create(true, group, "t" + std::to_string(i),
                                                       temperature_topics.back(), "C");
      // The first sensor of each kind gets the raw inserts, so those rows carry a real sensor id.
      // The first temperature sensor is also the one used for the latency test.
      if (i == 0) first_current = c, first_temperature = t;
    }
    // Frequency changers, each steered by a controller of its own.
    std::vector<std::string> changer_topics;
    std::vector<std::int64_t> changer_ids;
    for (int i = 0; i < sensors; ++i) {
      const std::string p = "bench/pid/" + std::to_string(i) + "/";
      db::PIDControllerFields pid;
      pid.name = "pid" + std::to_string(i);
      pid.topic_enabled_set = p + "enabled_set";
      pid.topic_enabled_get = p + "enabled_get";
      pid.topic_target_temperature_set = p + "target_set";
      pid.topic_target_temperature_get = p + "target_get";
      pid.topic_proportional_coefficient_set = p + "p_set";
      pid.topic_proportional_coefficient_get = p + "p_get";
      pid.topic_integral_coefficient_set = p + "i_set";
      pid.topic_integral_coefficient_get = p + "i_get";
      pid.topic_differential_coefficient_set = p + "d_set";
      pid.topic_differential_coefficient_get = p + "d_get";
      const std::string d = "bench/drive/" + std::to_string(i) + "/";
      db::FrequencyChangerFields fc;
      fc.name = "drive" + std::to_string(i);
      fc.max_frequency = 50;
      // The controller is created first because the changer's record holds its id.
      fc.pid_controller_id = db::PIDControllersRepository::create(pid);
      fc.topic_frequency_set = d + "frequency_set";
      fc.topic_frequency_get = d + "frequency_get";
      fc.topic_start_set = d + "start_set";
      fc.topic_reset_set = d + "reset_set";
      fc.topic_mode_get = d + "mode_get";
      fc.topic_current_get = d + "current_get";
      fc.topic_power_get = d + "power_get";
      fc.topic_error_get = d + "error_get";
      changer_ids.push_back(db::FrequencyChangersRepository::create(fc));
      // The readings go to the topic on which the drive reports its frequency, not to the one that
      // takes commands.
      changer_topics.push_back(d + "frequency_get");
    }
    // Only the switch and the address are stored as settings; the broker's port reaches the agent
    // through its environment.
    settings::SettingsRepository::set(settings::ConfigKey::MQTT_ENABLED, true);
    settings::SettingsRepository::set(settings::ConfigKey::MQTT_ADDRESS, std::string("127.0.0.1"));
    // The repositories are not used again in this process after this point; all later access goes
    // through the handle opened below.
    db::close_thread_connection();

    sqlite3* db = nullptr;
    const std::string file = folder + "/var/lib/velkor/velkor.db";
    std::string db_path = file;
    // Takes the path of the database file really found under the folder. The -wal and -shm files
    // beside it have other extensions and do not match.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.path().extension() == ".db") db_path = e.path().string();
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open db");
    // Apart from the journal mode, which the file remembers, these settings hold for this
    // connection alone. The busy timeout makes it wait up to 5 s for a lock instead of failing at
    // once.
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
             "PRAGMA busy_timeout=5000;");

    // Raw inserts first, removed again so the agent starts on the same file.
    const double raw_current = raw_insert_rate(
        db,
        "INSERT INTO stats_sensors_current (topic, sensor_current_id, original_value, "
        "transformed_value, coefficient, timestamp) VALUES (?, ?, ?, ?, ?, ?)",
        first_current, readings, true);
    const double raw_temperature = raw_insert_rate(
        db,
        "INSERT INTO stats_sensor_temperature (topic, id_sensor_temperature, value, timestamp) "
        "VALUES (?, ?, ?, ?)",
        first_temperature, readings, false);
    exec(db, "DELETE FROM stats_sensors_current; DELETE FROM stats_sensor_temperature;");

    agent_pid = spawn({agent},
                      {"PORT=" + std::to_string(http_port), "VELKOR_ROOT=" + folder,
                       "VELKOR_REDIS_PORT=" + std::to_string(redis_port),
                       "VELKOR_MQTT_PORT=" + std::to_string(broker_port)},
                      folder + "/agent.log");
    pid_t subscriber = -1;
    // Waits up to a minute for the log line that says the subscriber is listening, then looks for
    // its process; if that is not found yet, the next pass tries again. The text must match the
    // agent's log exactly, so a change of wording there has to be made here too.
    for (int i = 0; i < 600 && subscriber < 0; ++i) {
      std::this_thread::sleep_for(100ms);
      if (read_all(folder + "/agent.log").find("Начинаем прослушивание MQTT-сообщений...") !=
          std::string::npos)
        subscriber = find_worker(agent_pid, "MQTTSubscriberCollector");
    }
    if (subscriber < 0) throw std::runtime_error("the subscriber did not start listening");
    wait_port(http_port, "the agent's server");

    Publisher publisher(broker_port);
    // Read before the first publication, so it is the memory of a subscriber that has not stored a
    // reading yet.
    const double rss_idle = memory_mib(subscriber, "VmRSS");
    // Each run returns only when all its rows are stored, so no backlog slows the next one.
    const Carried current = carry(publisher, db, "stats_sensors_current", current_topics, readings,
                                  subscriber);
    const Carried temperature = carry(publisher, db, "stats_sensor_temperature",
                                      temperature_topics, readings, subscriber);
    const Carried equipment = carry(publisher, db, "stats_frequency_changers_frequency",
                                    changer_topics, readings, subscriber);

    // Publish to visible in the readings API, one reading at a time.
    CURL* curl = curl_easy_init();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(http_port) + "/api/sensors/temperature";
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
      // The values 1000 to 1019 lie far above the 20.5 to 29.5 sent before, and each is new, so an
      // older reading cannot pass for the awaited one.
      const double value = 1000 + i;
      const auto t0 = Clock::now();
      publisher.publish(temperature_topics[0], std::to_string(1000 + i));
      bool seen = false;
      while (!seen && seconds_since(t0) < 30) {
        try {
          // A failed request gives an empty body, which makes the parse throw; the handler
          // swallows that and the poll goes on until its 30 s are over.
          auto answer = nlohmann::json::parse(http_get(curl, url));
          for (const auto& item : answer.at("data"))
            if (item.at("id") == first_temperature && item.at("value") == value) seen = true;
        } catch (const std::exception&) {
        }
        if (!seen) std::this_thread::sleep_for(2ms);
      }
      // Minus one records a reading that never showed. It sorts to the front, where the report
      // looks for it.
      latencies.push_back(seen ? seconds_since(t0) * 1000 : -1);
    }
    // Commands: POST one after another, each with a payload of its own.
    CommandListener listener(broker_port, "bench/drive/+/frequency_set");
    std::vector<std::pair<std::string, Clock::time_point>> posted;
    const auto c0 = Clock::now();
    int refused = 0;
    for (int i = 0; i < commands; ++i) {
      const double frequency = (i + 1) * 0.01;  // 0.01 .. : every payload distinct
      // The drives take turns, and because no two payloads are alike a delivery can be matched by
      // its payload without looking at the topic.
      const std::int64_t id = changer_ids[static_cast<std::size_t>(i) % changer_ids.size()];
      const auto t = Clock::now();
      const std::string answer = http_post(
          curl, "http://127.0.0.1:" + std::to_string(http_port) + "/api/frequency_changers/" +
                    std::to_string(id) + "/frequency",
          "{\"frequency\": " + number_text(frequency) + "}");
      // An answer with a job_id counts as accepted. A refused command is left out of posted, so
      // the wait below does not expect it.
      if (answer.find("job_id") == std::string::npos) {
        ++refused;
        continue;
      }
      // The drive gets the frequency multiplied by 200, so 0.01 is awaited as 2 and 2.5 as 500.
      // The time kept is from before the POST, so the delay includes the request itself.
      posted.emplace_back(number_text(frequency * 200), t);
    }
    const double posting = seconds_since(c0);
    std::vector<double> delays;
    Clock::time_point last_delivery = c0;
    // Waits up to 120 s for the posted commands to arrive. Each pass builds the delays anew from
    // what the listener holds by then; if time runs out, the report covers only those delivered.
    for (auto until = Clock::now() + 120s; Clock::now() < until;) {
      delays.clear();
      for (const auto& [payload, t] : posted)
        if (auto at = listener.at(payload)) {
          delays.push_back(std::chrono::duration<double>(*at - t).count() * 1000);
          // The latest arrival closes the span over which commands per second are worked out.
          last_delivery = std::max(last_delivery, *at);
        }
      if (delays.size() == posted.size()) break;
      std::this_thread::sleep_for(50ms);
    }
    std::sort(delays.begin(), delays.end());

    // Lone commands, a third of a second apart: the delay an operator sees.
    std::vector<double> lone;
    for (int i = 0; i < 20; ++i) {
      // Runs from 40.01 to 40.20, awaited as 8002 to 8040. The listener keeps first arrivals, so
      // these must differ from the earlier payloads, which holds while --commands is at most 4000;
      // the default of 1000 ends at 10, awaited as 2000.
      const double frequency = 40 + (i + 1) * 0.01;
      const auto t = Clock::now();
      http_post(curl,
                "http://127.0.0.1:" + std::to_string(http_port) + "/api/frequency_changers/" +
                    std::to_string(changer_ids[0]) + "/frequency",
                "{\"frequency\": " + number_text(frequency) + "}");
      const std::string payload = number_text(frequency * 200);
      std::optional<Clock::time_point> at;
      // Checks every millisecond for up to 30 s; a command that does not arrive is left out of the
      // figures.
      while (!(at = listener.at(payload)) && seconds_since(t) < 30)
        std::this_thread::sleep_for(1ms);
      if (at) lone.push_back(std::chrono::duration<double>(*at - t).count() * 1000);
      std::this_thread::sleep_for(333ms);
    }
    std::sort(lone.begin(), lone.end());
    curl_easy_cleanup(curl);
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());

    std::printf("database file: %s (WAL, synchronous=NORMAL)\n", db_path.c_str());
    std::printf("%d readings over %d sensors per family\n\n", readings, sensors);
    std::printf("%-28s %12s %12s %10s\n", "", "rows/s", "raw rows/s", "of raw");
    // The last column is the carried rate as a share of the raw one: 15000 rows/s against 20000
    // show as 75%.
    std::printf("%-28s %12.0f %12.0f %9.0f%%\n", "current (coefficient)", current.rate,
                raw_current, 100 * current.rate / raw_current);
    std::printf("%-28s %12.0f %12.0f %9.0f%%\n", "temperature (group, live)", temperature.rate,
                raw_temperature, 100 * temperature.rate / raw_temperature);
    std::printf("%-28s %12.0f\n", "frequency changer state", equipment.rate);
    std::printf(
        "\nsubscriber CPU while carrying: current %.0f%%, temperature %.0f%%, changer state %.0f%% "
        "of a core\n",
        current.cpu_percent, temperature.cpu_percent, equipment.cpu_percent);
    std::printf("subscriber memory: idle %.1f MiB, after the runs %.1f MiB (peak %.1f MiB)\n",
                rss_idle, temperature.rss_mib, memory_mib(subscriber, "VmHWM"));
    // A negative first value means at least one reading was not seen in time, so a median would
    // mislead and is not printed.
    if (sorted.front() < 0)
      std::printf("publish to readings API: some readings never showed\n");
    else
      std::printf("publish to readings API: median %.1f ms, worst %.1f ms (20 readings)\n",
                  sorted[sorted.size() / 2], sorted.back());
    std::printf("\ncommands: %zu posted in %.1f s (%d refused), %zu delivered", posted.size(),
                posting, refused, delays.size());
    // With nothing delivered there is no last delivery to divide by and no element to index.
    if (!delays.empty()) {
      std::printf(" at %.0f commands/s from the first POST to the last delivery\n",
                  static_cast<double>(delays.size()) /
                      std::chrono::duration<double>(last_delivery - c0).count());
      // The list is sorted, so positions stand for percentiles: of 1000 delays the median is at
      // index 500 and the 99th percentile at 990. The integer division keeps the index below the
      // size for any list that is not empty.
      std::printf("POST to delivery: median %.0f ms, 99th percentile %.0f ms, worst %.0f ms\n",
                  delays[delays.size() / 2], delays[delays.size() * 99 / 100], delays.back());
    } else {
      std::printf("\n");
    }
    if (!lone.empty())
      std::printf("lone commands (%zu, 1/3 s apart), POST to delivery: median %.0f ms, worst %.0f ms\n",
                  lone.size(), lone[lone.size() / 2], lone.back());
    sqlite3_close(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt_ingest: %s (logs in %s)\n", e.what(), folder.c_str());
    status = 1;
  }
  // Runs after success and failure alike. The agent goes first, while the broker and redis it uses
  // are still up.
  stop(agent_pid);
  stop(broker);
  stop(redis);
  // After a failure the folder stays, since the error message points to the logs in it. After a
  // success it is removed whole, including one named with --folder.
  if (status == 0) std::filesystem::remove_all(folder);
  return status;
}
