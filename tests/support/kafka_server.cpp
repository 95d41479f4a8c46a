/*
 * Runs a Kafka broker through the ServerProcess base class and reads topics back with the console
 * consumer. The constructor settles everything that stays the same over restarts (login, password
 * file, two extra ports) before it starts the broker. command() then builds each start's command
 * line and notes how many started lines the log already holds, and ready() waits for one more.
 * read_topic() needs a running broker, whose address and client settings it hands to a separate
 * JVM.
 */
#include "support/kafka_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace velkor::testing {
namespace {

constexpr const char* kStartedLine = "Kafka Server started";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string random_password() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // Both bounds are inclusive and sizeof counts the terminating zero: 62 characters make 63 bytes,
  // so the indexes run from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (int i = 0; i < 24; ++i) out += kAlphabet[pick(rd)];
  return out;
}

// Owner-only file: it holds the password.
void write_private(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::trunc) << text;
  ::chmod(file.c_str(), 0600);
}

}  // namespace

std::string kafka_libs() {
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("VELKOR_KAFKA_LIBS"); env && *env) return env;
  return VELKOR_KAFKA_LIBS_DEFAULT;
}

KafkaServer::KafkaServer(std::string user, std::string password)
    : ServerProcess("kafka"),
      user_(std::move(user)),
      password_(password.empty() ? random_password() : std::move(password)) {
  // The jars are accepted only with the marker file present; a folder without it is refused even
  // if it holds jars.
  if (!std::filesystem::exists(std::filesystem::path(kafka_libs()) / ".complete"))
    throw std::runtime_error("no Kafka jars in " + kafka_libs() +
                             ": run scripts/install-kafka.sh first");
  controller_port_ = free_port();
  // free_port() releases the port before it returns, so two calls in a row may give the same
  // number; the loop draws until the two differ.
  do internal_port_ = free_port();
  while (internal_port_ == controller_port_);
  // Must precede the start, since command() passes only the path of this file to the broker
  // script.
  write_private(folder() / "password", password_);
  start_on_free_port();
}

std::string KafkaServer::bootstrap() const {
  return host() + ":" + std::to_string(port());
}

// The path lies in the folder given to the broker script as --data-dir; this class only names the
// file and does not write it.
std::filesystem::path KafkaServer::client_properties() const {
  return folder() / "state" / "client.properties";
}

std::vector<std::string> KafkaServer::command() {
  // The log keeps the lines of earlier starts. On a restart with one such line this becomes 1, and
  // ready() holds only once a second line appears; without the count the old line would pass for
  // the new start.
  starts_seen_ = count_of(log(), kStartedLine);
  // env(1) hands the jar folder to the script, which execs the JVM: the
  // process that stop() kills is the broker itself.
  return {"env",
          "VELKOR_KAFKA_LIBS=" + kafka_libs(),
          KAFKA_BROKER_SCRIPT,
          "--port", std::to_string(port()),
          "--controller-port", std::to_string(controller_port_),
          "--internal-port", std::to_string(internal_port_),
          "--user", user_,
          "--password-file", (folder() / "password").string(),
          "--data-dir", (folder() / "state").string()};
}

bool KafkaServer::ready() const {
  return count_of(log(), kStartedLine) > starts_seen_;
}

std::chrono::milliseconds KafkaServer::start_timeout() const {
  // Formatting the storage and starting the JVM take seconds each, longer on
  // a busy machine.
  return std::chrono::seconds(120);
}

std::vector<KafkaRecord> read_topic(const KafkaServer& broker, const std::string& topic,
                                    std::size_t count, std::chrono::milliseconds timeout) {
  // Declared before the consumer, so the folder with its settings and output outlives the process
  // using it.
  TempDir dir;
  // The tools log to standard error so that standard output holds records only.
  std::ofstream(dir.path() / "log4j2.properties")
      << "status = warn\n"
         "appender.err.type = Console\n"
         "appender.err.name = ERR\n"
         "appender.err.target = SYSTEM_ERR\n"
         "appender.err.layout.type = PatternLayout\n"
         "appender.err.layout.pattern = %p %m (%c)%n\n"
         "rootLogger.level = WARN\n"
         "rootLogger.appenderRef.err.ref = ERR\n";
  const std::vector<std::string> args{
      "java", "-Xmx256m",
      "-Dlog4j2.configurationFile=" + (dir.path() / "log4j2.properties").string(),
      "-cp", kafka_libs() + "/*",
      "org.apache.kafka.tools.consumer.ConsoleConsumer",
      "--bootstrap-server", broker.bootstrap(),
      "--command-config", broker.client_properties().string(),
      "--topic", topic,
      "--from-beginning",
      "--max-messages", std::to_string(count),
      "--timeout-ms", std::to_string(timeout.count()),
      "--formatter-property", "print.key=true",
      "--formatter-property", "key.separator=\t"};
  Process consumer("/usr/bin/env", args, {}, dir.path());
  // The consumer gets its own limit as --timeout-ms; the extra minute leaves room for the JVM to
  // start and end. With the default of 60 s this waits up to 120 s.
  const auto status = consumer.wait(timeout + std::chrono::seconds(60));
  if (!status)
    throw std::runtime_error("the console consumer did not end:\n" + consumer.err());
  const std::string err = consumer.err();
  // Running out of time is a normal end here: the records printed so far are returned, possibly
  // fewer than count or none, and the caller has to compare.
  if (*status != 0 && err.find("TimeoutException") == std::string::npos)
    throw std::runtime_error("the console consumer failed (" + std::to_string(*status) + "):\n" +
                             err);

  std::vector<KafkaRecord> records;
  std::istringstream lines(consumer.out());
  for (std::string line; std::getline(lines, line);) {
    // The first tab separates key and value, so "k\tv" gives "k" and "v". A tab in the key would
    // shift the split, and a line break in a value would produce a line that is refused or
    // misread.
    const auto tab = line.find('\t');
    if (tab == std::string::npos)
      throw std::runtime_error("the console consumer printed a line without a key: " + line);
    records.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return records;
}

}  // namespace velkor::testing
