// Miner records sealed and sent to a real Kafka 4.3.1 broker the way the
// telemetry sends them: each record sealed with the cloud password, wrapped
// in its envelope and sent keyed by its address, one send awaited before the
// next (as the miners producer does), then the same with every send in
// flight at once, for the broker's and client's own ceiling.
//
//   build/bench/kafka_send [--records N] [--record FILE]
//
// It starts scripts/kafka-broker on free loopback ports and stops it at the
// end.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/jwe.h"
#include "cloud/kafka_client.h"
#include "cloud/telemetry.h"

using namespace velkor;
using Clock = std::chrono::steady_clock;

namespace {

// The zeroed address leaves the port at 0, which asks the kernel to pick an unused one;
// getsockname then tells which. The socket is closed before returning so that the broker can bind
// the same number.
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

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  int records = 5000;
  std::string record_file = std::string(VELKOR_SOURCE_DIR) + "/bench/jwe/miner_record.json";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--records") records = std::stoi(argv[i + 1]);
    if (name == "--record") record_file = argv[i + 1];
  }
  const std::string record = read_all(record_file);
  // One password serves twice: the broker takes it for the login, and the records are sealed with
  // it.
  const std::string password = "bench-password-" + std::to_string(::getpid());
  // The process id in the name keeps the folders of two runs at the same time apart.
  const std::string folder = std::filesystem::temp_directory_path() /
                             ("velkor-kafka-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const int port = free_port();
  // The temporary stream closes at the end of this statement, so the password is fully written
  // before the broker script is started.
  std::ofstream(folder + "/password") << password;
  ::chmod((folder + "/password").c_str(), 0600);

  // The child leads a process group of its own, so the kill of -broker at the end also reaches
  // what the script starts, not just the script.
  const pid_t broker = ::fork();
  if (broker == 0) {
    ::setpgid(0, 0);
    FILE* out = std::fopen((folder + "/broker.log").c_str(), "w");
    ::dup2(fileno(out), 1);
    ::dup2(fileno(out), 2);
    const std::string script = std::string(VELKOR_SOURCE_DIR) + "/scripts/kafka-broker";
    const std::string port_text = std::to_string(port);
    const std::string password_file = folder + "/password";
    ::execl(script.c_str(), script.c_str(), "--port", port_text.c_str(), "--user", "bench",
            "--password-file", password_file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _Exit ends the child at once, without running the destructors
    // or flushing the buffers it shares by copy with the parent.
    std::_Exit(127);
  }
  int status = 0;
  try {
    cloud::KafkaProducerClient client({"127.0.0.1:" + std::to_string(port), "bench", password});
    bool up = false;
    // The broker needs time to start, so a failed connect is tried again after a second, 60 times
    // at most.
    for (int i = 0; i < 60 && !up; ++i) {
      try {
        client.connect(std::chrono::seconds(5));
        up = true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    if (!up) throw std::runtime_error("the broker did not come up (see " + folder + "/broker.log)");

    JWEUtility jwe;
    asio::io_context io;
    std::size_t bytes = 0;
    // The coroutine uses its captures through this lambda object, so the lambda is kept in a named
    // variable that outlives io.run(). Sealing and wrapping happen inside the loop and count in
    // the sequential time.
    auto one_by_one = [&]() -> awaitable<void> {
      for (int i = 0; i < records; ++i) {
        const std::string token = jwe.encrypt(record, password);
        std::string value = cloud::envelope("bench", token, cloud::EnvelopeStyle::kSpacedAscii);
        bytes += value.size();
        // The index becomes an address used as the message key: record 612 gives 612 / 250 = 2 and
        // 612 % 250 = 112, so 10.0.2.112.
        co_await client.send("stats.miner", "10.0." + std::to_string(i / 250) + "." +
                                                std::to_string(i % 250),
                             std::move(value));
      }
    };
    // A first message creates the topic, outside the timing.
    asio::co_spawn(io, client.send("stats.miner", "warm-up", "{}"), asio::detached);
    io.run();
    // Once run() has returned for lack of work the context counts as stopped, and the next run()
    // would return at once without this restart.
    io.restart();
    auto t0 = Clock::now();
    asio::co_spawn(io, one_by_one(), asio::detached);
    io.run();
    const double sequential = std::chrono::duration<double>(Clock::now() - t0).count();

    io.restart();
    int acknowledged = 0;
    t0 = Clock::now();
    // The clock is already running, so sealing all the records on this thread is part of the
    // parallel figure too. The sends are then driven together by the single io.run() below.
    for (int i = 0; i < records; ++i) {
      std::string value =
          cloud::envelope("bench", jwe.encrypt(record, password), cloud::EnvelopeStyle::kSpacedAscii);
      // The completion handler gets an exception pointer that is null on success, so failed sends
      // are left out of the count. Handlers run inside io.run() on this thread, so a plain int is
      // enough.
      asio::co_spawn(io, client.send("stats.miner", "10.1.0." + std::to_string(i % 250), std::move(value)),
                     [&](std::exception_ptr e) { acknowledged += e ? 0 : 1; });
    }
    io.run();
    const double parallel = std::chrono::duration<double>(Clock::now() - t0).count();

    std::printf("librdkafka %s, Kafka 4.3.1 (one KRaft node), SCRAM-SHA-256 over SASL_PLAINTEXT\n",
                cloud::KafkaProducerClient::library_version().c_str());
    // The byte total comes from the sequential round only, and the integer division drops the
    // fraction of the average.
    std::printf("%d miner records of %zu bytes, envelopes of %zu bytes on average\n", records,
                record.size(), bytes / static_cast<std::size_t>(records));
    std::printf("one send awaited at a time (as the miners producer sends): %.0f messages/s (%.2f s)\n",
                records / sequential, sequential);
    std::printf("all in flight at once: %d acknowledged, %.0f messages/s (%.2f s)\n", acknowledged,
                acknowledged / parallel, parallel);
  } catch (const std::exception& e) {
    // Control goes on to the kill and wait below, so a failed run stops the broker as well.
    std::fprintf(stderr, "kafka_send: %s\n", e.what());
    status = 1;
  }
  ::kill(-broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  std::filesystem::remove_all(folder);
  return status;
}
