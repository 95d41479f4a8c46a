// The MQTT client against a real mosquitto broker, with mosquitto_pub and
// mosquitto_sub as the independent peer: dispatch order and what never
// reaches a handler, the keep-alive ping, the sender check on and off, a
// broker that comes up late, and a broker killed and restarted while
// messages flow (subscriptions come back, refused publications stay lost);
// publications whose PUBACK is reported, or reported missing after a loss.
#include "field/mqtt_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "log/logger.h"
#include "support/captured_lines.h"
#include "support/mosquitto_server.h"
#include "support/process.h"

namespace velkor::field {
namespace {

using namespace std::chrono_literals;
using velkor::testing::CapturedLines;
using velkor::testing::MosquittoServer;
using velkor::testing::Process;
using velkor::testing::TempDir;
using velkor::testing::wait_for_text;

// What the handlers saw, as "handler topic payload".
class Received {
 public:
  // The name is copied into the closure, so one Received can serve several handlers and its
  // entries show which handler ran, and in what order.
  MqttClient::MessageHandler handler(const std::string& name) {
    return [this, name](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mutex_);
      seen_.push_back(name + " " + topic + " " + payload);
      changed_.notify_all();
    };
  }
  // Returns a copy taken under the lock, so a test can compare or print it while messages are
  // still arriving on another thread.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t size() const { return seen().size(); }
  // Looks through everything recorded so far, so an entry that arrived before the call counts at
  // once. The result is false when the timeout passes without it.
  bool wait_for(const std::string& entry, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return std::find(seen_.begin(), seen_.end(), entry) != seen_.end(); });
  }
  // Satisfied by n or more entries, since messages may keep arriving between the wake-up and the
  // check.
  bool wait_size(std::size_t n, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }

 private:
  // Mutable because the const waiting and reading methods must still lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// GoogleTest builds a new fixture object for each test, so the broker, the captured log and the
// file counter start afresh. Checks that count log lines or demand their absence rely on this.
class MqttClientTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialized, so captured_ is ready here although it is
  // declared last.
  MqttClientTest() { logger_.set_handlers({captured_}); }

  // The constructor blocks until the broker is reached, so a returned client is already connected.
  // The id and key matter to the tests that pass auth as true, where leaving either out makes the
  // constructor throw.
  std::unique_ptr<MqttClient> make_client(bool auth = false,
                                          std::optional<std::string> agent_id = std::nullopt,
                                          std::optional<std::string> api_key = std::nullopt) {
    return std::make_unique<MqttClient>("127.0.0.1", auth, agent_id, api_key,
                                        MqttClientOptions{broker_.port(), &logger_});
  }
  // One publication by mosquitto_pub (MQTT v5, QoS 1), waited for.
  void pub(const std::string& topic, const std::vector<std::string>& message_args,
           const std::vector<std::string>& extra = {}) {
    // With QoS 1 mosquitto_pub exits after the broker has acknowledged the message. Waiting for
    // that exit makes consecutive calls reach the broker in the order of the calls.
    std::vector<std::string> args = {
        "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-V", "5", "-q", "1", "-t", topic};
    // message_args choose the payload (-m text, -f file, -n empty), while extra carries options
    // such as the -D user properties.
    args.insert(args.end(), message_args.begin(), message_args.end());
    args.insert(args.end(), extra.begin(), extra.end());
    Process p("/usr/bin/mosquitto_pub", args, {}, dir_.path());
    // A fatal assertion in a helper leaves the helper alone: after a failure here the calling test
    // still runs on.
    ASSERT_EQ(p.wait(20s), 0) << p.err();
  }
  // A file holding exactly these bytes, for payloads the command line cannot carry.
  std::string payload_file(const std::string& bytes) {
    // The counter gives each payload its own path, so files made for one table of cases do not
    // overwrite one another.
    const auto path = dir_.path() / ("payload-" + std::to_string(++files_));
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // mosquitto_pub opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // mosquitto_sub printing "topic payload properties" per message, once its
  // subscription is acknowledged.
  std::unique_ptr<Process> sub(const std::string& topic, int count) {
    // Line-buffered, so the SUBACK shows in the file when it arrives.
    std::vector<std::string> args = {"-oL",
                                     "/usr/bin/mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(broker_.port()),
                                     "-V",
                                     "5",
                                     "-q",
                                     "1",
                                     "-t",
                                     topic,
                                     "-C",
                                     std::to_string(count),
                                     "-W",
                                     "60",
                                     "-d",
                                     "-F",
                                     "MSG %t %p |%P|"};
    // stdbuf runs mosquitto_sub with the options above: -C ends it with status 0 after count
    // messages, -W gives up after 60 seconds. Since -d mixes debug lines into the output, tests
    // search it for the MSG text instead of comparing it whole.
    auto p = std::make_unique<Process>("/usr/bin/stdbuf", args,
                                       std::map<std::string, std::string>{}, dir_.path());
    // Without this wait a test could publish before the broker knows the subscription, and the
    // message would not be delivered to this peer.
    EXPECT_TRUE(wait_for_text(p->out_file(), "SUBACK", 20s)) << p->out() << p->err();
    return p;
  }
  // Polls the log every 50 ms. Lines captured before the call count too, so this cannot tell a new
  // occurrence from an old one; use count() for that.
  bool wait_line(const std::string& line, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!captured_->has(line)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  MosquittoServer broker_;
  TempDir dir_;
  int files_ = 0;
  log::Logger logger_{"MQTTClient"};
  std::shared_ptr<CapturedLines> captured_ = std::make_shared<CapturedLines>();
};

// Runs a table of publications through two handlers and compares the complete record, so extra,
// missing and reordered deliveries all fail.
TEST_F(MqttClientTest, HandlersGetEachMessageInRegistrationOrderAndPingsReachNone) {
  // The peer subscribes before the client exists; otherwise the first ping could go out unseen.
  auto pings = sub("ping/topic", 1);
  auto client = make_client();
  EXPECT_TRUE(captured_->has("INFO Подключение к MQTT брокеру успешно."));
  // The first keep-alive ping goes out as soon as the client is connected.
  EXPECT_EQ(pings->wait(30s), 0);
  EXPECT_NE(pings->out().find("MSG ping/topic pong ||"), std::string::npos) << pings->out();

  Received received;
  // Handler A records the message and then throws on "boom". B's entry for the same message and
  // the later farm/t3 entries show that the exception stops neither the next handler nor the next
  // message.
  client->register_message_handler([&](const std::string& topic, const std::string& payload) {
    received.handler("A")(topic, payload);
    if (payload == "boom") throw std::runtime_error("bad reading");
  });
  client->register_message_handler(received.handler("B"));
  client->subscribe_topic("farm/#");
  // Subscribing to the ping topic makes the broker deliver "from a peer" to this client as well,
  // so its absence from the record is the client's doing and not the broker's.
  client->subscribe_topic("ping/topic");
  EXPECT_TRUE(captured_->has("INFO Подписались на топик: farm/#"));

  struct Case {
    std::string topic;
    std::vector<std::string> message;  // mosquitto_pub's payload arguments
    std::vector<std::string> expected;
  };
  // An empty expected list means no handler may see the message. An empty payload is still
  // dispatched, and the newline in "21.75\n" must arrive untrimmed.
  const std::vector<Case> cases = {
      {"ping/topic", {"-m", "from a peer"}, {}},
      {"farm/t1", {"-m", "21.5"}, {"A farm/t1 21.5", "B farm/t1 21.5"}},
      {"farm/t1", {"-n"}, {"A farm/t1 ", "B farm/t1 "}},
      {"farm/t2", {"-f", payload_file("\xff\xfe")}, {}},  // not UTF-8: dropped
      {"farm/t2", {"-m", "boom"}, {"A farm/t2 boom", "B farm/t2 boom"}},
      {"farm/t3", {"-f", payload_file("21.75\n")}, {"A farm/t3 21.75\n", "B farm/t3 21.75\n"}},
      {"farm/end", {"-m", "x"}, {"A farm/end x", "B farm/end x"}},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    pub(c.topic, c.message);
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  }
  // The entry waited for is the last one expected. Once it is there, anything wrongly delivered
  // from the earlier cases is already recorded, and the exact comparison below catches it.
  ASSERT_TRUE(received.wait_for("B farm/end x")) << ::testing::PrintToString(received.seen());
  EXPECT_EQ(received.seen(), expected);
  EXPECT_TRUE(
      captured_->has("ERROR Ошибка обработчика MQTT-сообщения на топик farm/t2: bad reading"));

  client->stop();
  const auto lines = captured_->lines();
  const auto stop_at =
      std::find(lines.begin(), lines.end(), "INFO Завершение процесса Server MQTT");
  ASSERT_NE(stop_at, lines.end());
  // Code 0 marks a disconnect the client asked for. The two checks after it make sure that stop()
  // is neither logged as a lost connection nor followed by a reconnect attempt.
  EXPECT_TRUE(wait_line("INFO Соединение с MQTT брокером завершено. Код ошибки: 0", 10s));
  EXPECT_FALSE(captured_->has_prefix("WARNING Неожиданная потеря соединения"));
  EXPECT_FALSE(captured_->has_prefix("INFO Попытка переподключения"));
}

// Covers both directions of the check: which incoming messages reach a handler, and which
// properties go out with a publication.
TEST_F(MqttClientTest, SenderCheckOnAndOff) {
  // An empty key is refused just like the missing id in the next case: with the check on, both
  // values are required.
  EXPECT_THROW(MqttClient("127.0.0.1", true, "farm-7", "", {broker_.port(), &logger_}),
               std::invalid_argument);
  EXPECT_THROW(MqttClient("127.0.0.1", true, std::nullopt, "k", {broker_.port(), &logger_}),
               std::invalid_argument);

  const std::vector<std::string> both = {"-D", "publish", "user-property", "agent_id", "farm-7",
                                         "-D", "publish", "user-property", "api_key",  "k-secret"};
  const std::vector<std::string> wrong_key = {
      "-D", "publish", "user-property", "agent_id", "farm-7",
      "-D", "publish", "user-property", "api_key",  "k-guess"};
  const std::vector<std::string> id_only = {"-D", "publish", "user-property", "agent_id", "farm-7"};
  struct Case {
    bool auth;
    std::vector<std::string> properties;
    bool delivered;
  };
  // With the check off even a wrong key is delivered. With it on, the id and the key must both be
  // present and match.
  const Case cases[] = {
      {false, {}, true},        {false, wrong_key, true}, {true, both, true},
      {true, wrong_key, false}, {true, id_only, false},   {true, {}, false},
  };
  // Each round has its own client and record, and payload numbers restart at 1. Check off expects
  // payloads 1 and 2; check on expects 1 alone, as 2, 3 and 4 carry a wrong key, no key and no
  // properties.
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "check on" : "check off");
    auto client = auth ? make_client(true, "farm-7", "k-secret") : make_client();
    Received received;
    client->register_message_handler(received.handler("H"));
    client->subscribe_topic("in/#");
    std::vector<std::string> expected;
    int n = 0;
    for (const Case& c : cases) {
      if (c.auth != auth) continue;
      const std::string payload = std::to_string(++n);
      pub("in/x", {"-m", payload}, c.properties);
      if (c.delivered) expected.push_back("H in/x " + payload);
    }
    // The closing message carries both properties, so it passes in either round and shows that the
    // cases before it have been dealt with.
    pub("in/end", {"-m", "end"}, both);
    expected.push_back("H in/end end");
    ASSERT_TRUE(received.wait_for("H in/end end"));
    EXPECT_EQ(received.seen(), expected);

    // Outgoing publications carry the two user properties only with the check on.
    auto peer = sub("out/x", 1);
    EXPECT_TRUE(client->publish("out/x", "42.0"));
    EXPECT_EQ(peer->wait(30s), 0);
    const std::string line = peer->out();
    if (auth) {
      // The part between the bars is what %P prints, the user properties as name:value pairs. With
      // the check off it must be empty, hence "||".
      EXPECT_NE(line.find("MSG out/x 42.0 |agent_id:farm-7 api_key:k-secret|"), std::string::npos)
          << line;
    } else {
      EXPECT_NE(line.find("MSG out/x 42.0 ||"), std::string::npos) << line;
    }
  }
  // The key is never written to the log.
  for (const auto& l : captured_->lines()) EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
}

// A failed first attempt must lead to a retry inside the constructor, not to an exception or an
// unconnected client.
TEST_F(MqttClientTest, ConstructorWaitsForABrokerThatComesUpLate) {
  MosquittoServer late(false);
  // The constructor blocks while no broker answers, so it runs on another thread and leaves this
  // one free to watch the log and start the broker.
  auto constructing = std::async(std::launch::async, [&] {
    return std::make_unique<MqttClient>("127.0.0.1", false, std::nullopt, std::nullopt,
                                        MqttClientOptions{late.port(), &logger_});
  });
  ASSERT_TRUE(wait_line("ERROR Не удалось подключиться к MQTT брокеру в течение 10 секунд.", 30s));
  ASSERT_TRUE(wait_line("INFO Попробуем снова через 5 секунд...", 5s));
  // A constructor that had returned or thrown would make the future ready, so a timeout here
  // proves it is still trying.
  EXPECT_EQ(constructing.wait_for(0s), std::future_status::timeout);
  late.start();
  ASSERT_EQ(constructing.wait_for(90s), std::future_status::ready);
  // get() rethrows whatever the constructor threw, so a failure there ends the test here.
  auto client = constructing.get();
  EXPECT_TRUE(client->connected());
  EXPECT_TRUE(captured_->has("INFO Успешно подключено к брокеру."));
  EXPECT_TRUE(captured_->has("INFO Подключение к MQTT брокеру успешно."));
  EXPECT_TRUE(client->publish("farm/late", "1.0"));
}

// Follows one client through a broker outage: the loss is noticed, a publication is refused, and
// afterwards the old subscription works without another subscribe_topic() call.
TEST_F(MqttClientTest, BrokerRestartWhileMessagesFlowNeedsNoRestartAndLosesRefusedPublications) {
  auto client = make_client();
  Received received;
  client->register_message_handler(received.handler("H"));
  client->subscribe_topic("farm/t1");
  // A peer publishing a counter every 0.2 s, failing quietly while the broker is away.
  Process feed("/bin/sh",
               {"-c", "i=0; while true; do i=$((i+1)); /usr/bin/mosquitto_pub -h 127.0.0.1 -p " +
                          std::to_string(broker_.port()) +
                          " -V 5 -q 1 -t farm/t1 -m $i 2>/dev/null; sleep 0.2; done"},
               {}, dir_.path());
  // Makes sure messages are really flowing before the broker is taken away.
  ASSERT_TRUE(received.wait_size(3));

  broker_.stop();
  ASSERT_TRUE(wait_line("INFO Попытка переподключения к MQTT брокеру...", 30s));
  // The code at the end of the line depends on how the connection broke, so the prefix alone is
  // compared.
  EXPECT_TRUE(captured_->has_prefix("WARNING Неожиданная потеря соединения. Код ошибки: "));
  EXPECT_FALSE(client->connected());
  // The publication is refused with false and not kept for later, which the search for "lost" at
  // the end of the test confirms.
  EXPECT_FALSE(client->publish("cmd/x", "lost"));
  EXPECT_TRUE(captured_->has(
      "WARNING Клиент не подключен. Не удалось опубликовать сообщение на топик cmd/x"));
  // Taken while the broker is down, so the three further messages awaited below can have come only
  // after the restart.
  const std::size_t before = received.size();

  broker_.start();
  // Subscribed before the client is back, so a queued "lost" would show here first.
  auto peer = sub("cmd/x", 1);
  ASSERT_TRUE(received.wait_size(before + 3, 60s)) << "no message handled after the restart";
  ASSERT_TRUE(client->wait_connected(10s));
  EXPECT_TRUE(wait_line("INFO Переподключение выполнено успешно.", 10s));
  // One line comes from the subscribe_topic() call above and the second from the client renewing
  // the subscription after it reconnects.
  EXPECT_EQ(captured_->count("INFO Подписались на топик: farm/t1"), 2u);

  EXPECT_TRUE(client->publish("cmd/x", "after"));
  EXPECT_EQ(peer->wait(30s), 0);
  EXPECT_NE(peer->out().find("MSG cmd/x after"), std::string::npos) << peer->out();
  EXPECT_EQ(peer->out().find("lost"), std::string::npos) << peer->out();
}

// The answers one publication got, waited for from the test's thread.
class Answers {
 public:
  MqttClient::AckHandler handler() {
    return [this](bool acknowledged) {
      std::lock_guard lock(mutex_);
      // Answers are appended rather than overwritten, so count() exposes a handler that is called
      // twice.
      got_.push_back(acknowledged);
      changed_.notify_all();
    };
  }
  // The first answer, or nothing after the timeout.
  std::optional<bool> wait(std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !got_.empty(); })) return std::nullopt;
    return got_.front();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<bool> got_;
};

// Takes publications through each outcome: acknowledged, lost with the connection, refused while
// disconnected, and cut off by stop().
TEST_F(MqttClientTest, AcknowledgedPublicationReportsThePubackOnceAndALossOrStopAsNone) {
  auto client = make_client();
  auto peer = sub("cmd/#", 2);

  Answers delivered;
  // True means the publication was accepted for sending. Whether the broker took it is told later,
  // through the handler.
  ASSERT_TRUE(client->publish_acknowledged("cmd/a", "1", delivered.handler()));
  EXPECT_EQ(delivered.wait(), true);

  // A broker that takes the publication and never answers: nothing is
  // reported until the connection is gone, then "not acknowledged".
  broker_.pause();
  Answers unanswered;
  ASSERT_TRUE(client->publish_acknowledged("cmd/b", "2", unanswered.handler()));
  // The paused broker keeps the connection open without answering, so silence alone must not be
  // reported as a failure.
  EXPECT_EQ(unanswered.wait(1500ms), std::nullopt);
  // Just cmd/b is pending: cmd/a left the count when its PUBACK was reported.
  EXPECT_EQ(client->awaiting_acknowledgement(), 1u);
  broker_.stop();
  EXPECT_EQ(unanswered.wait(), false);
  EXPECT_EQ(client->awaiting_acknowledgement(), 0u);

  // Refused at once while disconnected: no answer ever.
  Answers refused;
  EXPECT_FALSE(client->publish_acknowledged("cmd/c", "3", refused.handler()));
  EXPECT_TRUE(captured_->has(
      "WARNING Клиент не подключен. Не удалось опубликовать сообщение на топик cmd/c"));

  broker_.start();
  // A count of 1 is enough because either a resent "2" or the new "4" ends this peer, so the test
  // does not depend on which arrives first.
  peer = sub("cmd/#", 1);
  ASSERT_TRUE(client->wait_connected(30s));
  Answers after;
  ASSERT_TRUE(client->publish_acknowledged("cmd/d", "4", after.handler()));
  EXPECT_EQ(after.wait(), true);
  EXPECT_EQ(peer->wait(30s), 0);
  // The library may send "2" again on the new connection; its answer is
  // nobody's and reaches no handler a second time.
  std::this_thread::sleep_for(500ms);
  // Checked after the pause above, so a late second answer has had time to show up. The refused
  // publication must still have none.
  EXPECT_EQ(delivered.count(), 1u);
  EXPECT_EQ(unanswered.count(), 1u);
  EXPECT_EQ(refused.count(), 0u);
  EXPECT_EQ(after.count(), 1u);
  EXPECT_EQ(peer->out().find("MSG cmd/c"), std::string::npos) << peer->out();

  // Stopping with a publication unanswered reports it as not acknowledged.
  broker_.pause();
  Answers at_stop;
  ASSERT_TRUE(client->publish_acknowledged("cmd/e", "5", at_stop.handler()));
  // The broker is still paused, so no PUBACK can arrive and the answer has to come from stop()
  // itself. Resuming before this call would let a real acknowledgement win.
  client->stop();
  broker_.resume();
  EXPECT_EQ(at_stop.wait(1s), false);
  EXPECT_EQ(at_stop.count(), 1u);
}

}  // namespace
}  // namespace velkor::field
