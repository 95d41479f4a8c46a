#include "field/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "core/env.h"
#include "log/logger.h"

namespace velkor::field {

namespace {

// mosquitto_lib_init is not thread-safe and must run once before any client.
void ensure_library() {
  struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
  };
  static Library library;
}

std::string code_text(int rc, const char* description) {
  if (rc == 0) return "0";
  return std::to_string(rc) + " (" + description + ")";
}

// Python-style UTF-8 decoding accepts control characters (a payload ending
// in a line break is a reading), which mosquitto_validate_utf8 refuses.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Equal texts, in a time that does not tell how much of a guess was right.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string& longer = a.size() >= b.size() ? a : b;
  for (std::size_t i = 0; i < longer.size(); ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0;
    const unsigned char y = i < b.size() ? b[i] : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

void free_properties(mosquitto_property* properties) {
  mosquitto_property_free_all(&properties);
}

}  // namespace

void MqttClient::MosquittoDeleter::operator()(mosquitto* client) const {
  mosquitto_destroy(client);
}

MqttClient::MqttClient(std::string ip, bool auth, std::optional<std::string> agent_id,
                       std::optional<std::string> agent_api_key, Options options)
    : broker_address_(std::move(ip)),
      port_(options.port ? *options.port : env::mqtt_port()),
      auth_(auth),
      agent_id_(std::move(agent_id)),
      agent_api_key_(std::move(agent_api_key)),
      logger_(options.logger ? *options.logger : log::setup_logger("MQTTClient")) {
  if (auth_ && (!agent_id_ || agent_id_->empty() || !agent_api_key_ || agent_api_key_->empty()))
    throw std::invalid_argument(
        "Проверка отправителя MQTT включена, но agent_id или agent_api_key не заданы");
  ensure_library();
  // No client identifier: the broker assigns one. Clean start: nothing of
  // an earlier session is kept, which is why every connection subscribes.
  client_.reset(mosquitto_new(nullptr, true, this));
  if (!client_) throw std::runtime_error("MQTT: не удалось создать клиента");
  mosquitto_int_option(client_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_threaded_set(client_.get(), true);
  setup_mqtt_client();
  connect();
  start_keep_alive();
}

MqttClient::~MqttClient() {
  stop();
}

void MqttClient::setup_mqtt_client() {
  mosquitto_connect_v5_callback_set(client_.get(), &MqttClient::on_connect);
  mosquitto_disconnect_v5_callback_set(client_.get(), &MqttClient::on_disconnect);
  mosquitto_message_v5_callback_set(client_.get(), &MqttClient::on_message);
  mosquitto_publish_v5_callback_set(client_.get(), &MqttClient::on_publish);
}

void MqttClient::connect() {
  set_connected(false);
  {
    std::lock_guard lock(stop_mutex_);
    network_thread_ = std::thread([this] { run_network(); });
  }
  for (;;) {
    if (wait_connected(kConnectWait)) {
      logger_.info("Подключение к MQTT брокеру успешно.");
      return;
    }
    logger_.error("Не удалось подключиться к MQTT брокеру в течение 10 секунд.");
    logger_.info("Попробуем снова через 5 секунд...");
    std::this_thread::sleep_for(kRetryPause);
  }
}

// All socket work (connect, reconnect, the packet loop) happens on this one
// thread: libmosquitto's own loop thread gives up after a refused first
// connect, and its reconnect must not race a running loop.
void MqttClient::run_network() {
  bool need_connect = true;
  bool first = true;
  auto pause = [this] {
    std::unique_lock lock(state_mutex_);
    state_changed_.wait_for(lock, std::chrono::seconds(kReconnectDelaySeconds),
                            [this] { return stopping_; });
    return !stopping_;
  };
  for (;;) {
    {
      // Once stopping, the loop runs only to send the DISCONNECT.
      std::lock_guard lock(state_mutex_);
      if (stopping_ && (need_connect || std::chrono::steady_clock::now() >= stop_deadline_)) break;
    }
    if (need_connect) {
      const int rc = first ? mosquitto_connect_async(client_.get(), broker_address_.c_str(), port_,
                                                     kKeepAliveSeconds)
                           : mosquitto_reconnect_async(client_.get());
      first = false;
      if (rc != MOSQ_ERR_SUCCESS) {
        bool watching = false;
        {
          std::lock_guard lock(state_mutex_);
          watching = reconnecting_;
        }
        if (watching)
          logger_.error(std::string("Попытка переподключения не удалась: ") +
                        mosquitto_strerror(rc) + ". Повтор через 5 секунд.");
        if (!pause()) break;
        continue;
      }
      need_connect = false;
    }
    if (mosquitto_loop(client_.get(), kLoopStepMs, 1) != MOSQ_ERR_SUCCESS) {
      need_connect = true;
      if (!pause()) break;
    }
  }
}

void MqttClient::start_keep_alive() {
  keep_alive_thread_ = std::thread([this] {
    for (;;) {
      publish_message(kPingTopic, kPingPayload);
      std::unique_lock lock(state_mutex_);
      if (state_changed_.wait_for(lock, kPingPeriod, [this] { return stopping_; })) return;
    }
  });
}

void MqttClient::handle_reconnect() {
  // The network thread makes the attempts (every kReconnectDelaySeconds);
  // this thread reports them and notices their success.
  for (;;) {
    {
      std::lock_guard lock(state_mutex_);
      if (connected_ || stopping_) break;
    }
    logger_.info("Попытка переподключения к MQTT брокеру...");
    std::unique_lock lock(state_mutex_);
    state_changed_.wait_for(lock, kRetryPause, [this] { return connected_ || stopping_; });
  }
  bool success = false;
  {
    std::lock_guard lock(state_mutex_);
    reconnecting_ = false;
    success = connected_ && !stopping_;
  }
  if (success) logger_.info("Переподключение выполнено успешно.");
}

void MqttClient::set_connected(bool value) {
  {
    std::lock_guard lock(state_mutex_);
    connected_ = value;
  }
  state_changed_.notify_all();
}

bool MqttClient::connected() const {
  std::lock_guard lock(state_mutex_);
  return connected_;
}

bool MqttClient::wait_connected(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  return state_changed_.wait_for(lock, timeout, [this] { return connected_; });
}

void MqttClient::resubscribe() {
  for (const auto& [topic, qos] : subscriptions_) {
    mosquitto_subscribe_v5(client_.get(), nullptr, topic.c_str(), qos, 0, nullptr);
    logger_.info("Подписались на топик: " + topic);
  }
}

void MqttClient::on_connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto& client = *static_cast<MqttClient*>(self);
  if (rc != 0) {
    client.logger_.error("Ошибка подключения к MQTT брокеру: Код ошибки " +
                         code_text(rc, mosquitto_reason_string(rc)));
    client.set_connected(false);
    return;
  }
  client.logger_.info("Успешно подключено к брокеру.");
  std::lock_guard lock(client.subscriptions_mutex_);
  client.set_connected(true);
  client.resubscribe();
}

void MqttClient::on_disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto& client = *static_cast<MqttClient*>(self);
  bool start_watch = false;
  {
    std::lock_guard lock(client.state_mutex_);
    client.connected_ = false;
    if (rc != 0 && !client.reconnecting_ && !client.stopping_) {
      client.reconnecting_ = true;
      start_watch = true;
    }
  }
  client.state_changed_.notify_all();
  // The library sends the unanswered publications again on the next
  // connection under their old ids, but whether the broker took them is not
  // known; the owner publishes them anew.
  client.fail_awaiting();
  if (rc == 0) {
    client.logger_.info("Соединение с MQTT брокером завершено. Код ошибки: 0");
    return;
  }
  client.logger_.warning("Неожиданная потеря соединения. Код ошибки: " +
                         code_text(rc, mosquitto_strerror(rc)));
  if (start_watch) {
    // The previous watch has cleared its flag and is on its way out.
    if (client.reconnect_thread_.joinable()) client.reconnect_thread_.join();
    client.reconnect_thread_ = std::thread([&client] { client.handle_reconnect(); });
  }
}

bool MqttClient::sender_allowed(const mosquitto_property* properties) const {
  std::map<std::string, std::string> user_properties;
  bool skip_first = false;
  for (const mosquitto_property* p = properties; p;) {
    char* name = nullptr;
    char* value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip_first);
    if (p) user_properties[name ? name : ""] = value ? value : "";
    std::free(name);
    std::free(value);
    skip_first = true;
  }
  auto id = user_properties.find("agent_id");
  auto key = user_properties.find("api_key");
  if (id == user_properties.end() || key == user_properties.end()) return false;
  // Both compared in full, so a near miss on one tells nothing about the other.
  const bool id_ok = same_secret(id->second, *agent_id_);
  const bool key_ok = same_secret(key->second, *agent_api_key_);
  return id_ok && key_ok;
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message,
                            const mosquitto_property* properties) {
  auto& client = *static_cast<MqttClient*>(self);
  const std::string topic = message->topic ? message->topic : "";
  const auto* bytes = static_cast<const unsigned char*>(message->payload);
  const std::size_t size = message->payloadlen > 0 ? std::size_t(message->payloadlen) : 0;
  if (client.auth_ && !client.sender_allowed(properties)) return;
  if (topic == kPingTopic) return;
  if (!valid_utf8(bytes, size)) {
    client.logger_.warning("Сообщение на топик " + topic + " отброшено: данные не в UTF-8");
    return;
  }
  const std::string payload(reinterpret_cast<const char*>(bytes), size);
  std::vector<MessageHandler> handlers;
  {
    std::lock_guard lock(client.handlers_mutex_);
    handlers = client.message_handlers_;
  }
  for (const MessageHandler& handler : handlers) {
    // A failing handler must not end the network loop nor keep the message
    // from the handlers after it.
    try {
      handler(topic, payload);
    } catch (const std::exception& e) {
      client.logger_.error("Ошибка обработчика MQTT-сообщения на топик " + topic + ": " + e.what());
    } catch (...) {
      client.logger_.error("Ошибка обработчика MQTT-сообщения на топик " + topic);
    }
  }
}

std::unique_ptr<mosquitto_property, void (*)(mosquitto_property*)>
MqttClient::build_publish_properties() const {
  mosquitto_property* properties = nullptr;
  if (auth_) {
    mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "agent_id",
                                       agent_id_->c_str());
    mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "api_key",
                                       agent_api_key_->c_str());
  }
  return {properties, &free_properties};
}

std::optional<int> MqttClient::publish_message(const std::string& topic,
                                               const std::string& payload) {
  // libmosquitto queues a QoS 1 message even while disconnected and sends it
  // after the reconnect; a refused publication must stay refused.
  if (!connected()) {
    logger_.warning("Клиент не подключен. Не удалось опубликовать сообщение на топик " + topic);
    return std::nullopt;
  }
  auto properties = build_publish_properties();
  const int rc =
      mosquitto_publish_v5(client_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, false, properties.get());
  if (rc != MOSQ_ERR_SUCCESS)
    logger_.error("Не удалось опубликовать сообщение на топик " + topic + ": " +
                  mosquitto_strerror(rc));
  else
    logger_.info("Сообщение опубликовано: " + topic + ", payload=" + payload);
  return rc;
}

bool MqttClient::publish(const std::string& topic, const std::string& payload) {
  const std::optional<int> rc = publish_message(topic, payload);
  return rc && *rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::publish_acknowledged(const std::string& topic, const std::string& payload,
                                      AckHandler on_ack) {
  std::lock_guard lock(acks_mutex_);
  // Checked under the lock: a loss reported after this check fails the id
  // recorded below, one reported before it refuses the publication here.
  if (!connected()) {
    logger_.warning("Клиент не подключен. Не удалось опубликовать сообщение на топик " + topic);
    return false;
  }
  auto properties = build_publish_properties();
  int mid = 0;
  const int rc =
      mosquitto_publish_v5(client_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, false, properties.get());
  if (rc != MOSQ_ERR_SUCCESS) {
    logger_.error("Не удалось опубликовать сообщение на топик " + topic + ": " +
                  mosquitto_strerror(rc));
    return false;
  }
  // An id comes round again only after 65535 publications; one still
  // recorded then has long lost its answer.
  auto [at, fresh] = awaiting_acks_.try_emplace(mid, std::move(on_ack));
  if (!fresh) {
    AckHandler stale = std::move(at->second);
    at->second = std::move(on_ack);
    if (stale) stale(false);
  }
  return true;
}

std::size_t MqttClient::awaiting_acknowledgement() const {
  std::lock_guard lock(acks_mutex_);
  return awaiting_acks_.size();
}

void MqttClient::on_publish(mosquitto*, void* self, int mid, int reason_code,
                            const mosquitto_property*) {
  auto& client = *static_cast<MqttClient*>(self);
  AckHandler handler;
  {
    std::lock_guard lock(client.acks_mutex_);
    auto found = client.awaiting_acks_.find(mid);
    // The pings, and old publications the library sent again after a
    // reconnect, are nobody's to report.
    if (found == client.awaiting_acks_.end()) return;
    handler = std::move(found->second);
    client.awaiting_acks_.erase(found);
  }
  // Reason codes from 0x80 are refusals (not authorised, quota exceeded...).
  if (handler) handler(reason_code < 0x80);
}

void MqttClient::fail_awaiting() {
  std::map<int, AckHandler> failed;
  {
    std::lock_guard lock(acks_mutex_);
    failed.swap(awaiting_acks_);
  }
  for (auto& [mid, handler] : failed)
    if (handler) handler(false);
}

void MqttClient::subscribe_topic(const std::string& topic, int qos) {
  {
    std::lock_guard lock(subscriptions_mutex_);
    bool known = false;
    for (auto& [remembered, remembered_qos] : subscriptions_)
      if (remembered == topic) {
        remembered_qos = qos;
        known = true;
      }
    if (!known) subscriptions_.emplace_back(topic, qos);
    // While disconnected the next connection subscribes it.
    if (connected()) mosquitto_subscribe_v5(client_.get(), nullptr, topic.c_str(), qos, 0, nullptr);
  }
  logger_.info("Подписались на топик: " + topic);
}

void MqttClient::register_message_handler(MessageHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  message_handlers_.push_back(std::move(handler));
}

void MqttClient::stop() {
  std::lock_guard guard(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  logger_.info("Завершение процесса Server MQTT");
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
    stop_deadline_ = std::chrono::steady_clock::now() + kStopLimit;
  }
  state_changed_.notify_all();
  if (client_) mosquitto_disconnect_v5(client_.get(), 0, nullptr);
  // The network thread sends the DISCONNECT, reports it and ends within one
  // loop step.
  if (network_thread_.joinable()) network_thread_.join();
  if (keep_alive_thread_.joinable()) keep_alive_thread_.join();
  // The network thread has ended, so nobody starts another watch now.
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  // Answers can no longer come.
  fail_awaiting();
}

}  // namespace velkor::field
