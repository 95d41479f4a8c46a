/*
 * Turns librdkafka's callback-style delivery reports into sends that a coroutine can await. send
 * queues a message with a Pending attached; the client's thread polls the library, which calls
 * on_delivery, and the outcome travels through a channel back to the waiting coroutine. Errors the
 * library reports on its own are kept under a mutex, so that connect can add the latest one to its
 * exception.
 */
#include "cloud/kafka_client.h"

#include <librdkafka/rdkafka.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <tuple>

namespace velkor::cloud {
namespace {

// Where a message's delivery report goes: the sender awaits the channel;
// the library's thread puts the reason in (empty: delivered).
using Report = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
// Belongs to the queued message until its report arrives. The shared pointer keeps the channel
// alive even if the sending coroutine is destroyed first.
struct Pending {
  std::shared_ptr<Report> report;
};

// Must run once per Pending, since it frees it. The channel has room for one result, so try_send
// succeeds even when send is not yet receiving.
void complete(Pending* pending, std::string error) {
  pending->report->try_send(boost::system::error_code(), std::move(error));
  delete pending;
}

void on_delivery(rd_kafka_t*, const rd_kafka_message_t* message, void*) {
  auto* pending = static_cast<Pending*>(message->_private);
  if (!pending) return;
  complete(pending, message->err ? rd_kafka_err2str(message->err) : std::string());
}

}  // namespace

void KafkaProducerClient::Deleter::operator()(rd_kafka_s* handle) const {
  rd_kafka_destroy(handle);
}

KafkaProducerClient::KafkaProducerClient(const KafkaSettings& settings) {
  char reason[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const char* name, const std::string& value) {
    // The configuration is a plain C object, so it has to be destroyed by hand before the throw.
    if (rd_kafka_conf_set(conf, name, value.c_str(), reason, sizeof reason) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      throw KafkaError(reason);
    }
  };
  set("bootstrap.servers", settings.bootstrap);
  set("security.protocol", "SASL_PLAINTEXT");
  set("sasl.mechanisms", "SCRAM-SHA-256");
  set("sasl.username", settings.user);
  set("sasl.password", settings.password);
  set("message.timeout.ms",
      std::to_string(std::chrono::milliseconds(kDeliveryLimit).count()));
  rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
  // The library's own log lines would bypass the agent's log; what matters
  // reaches us through the error callback and the delivery reports.
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  rd_kafka_conf_set_error_cb(conf, [](rd_kafka_t*, int, const char* text, void* self) {
    static_cast<KafkaProducerClient*>(self)->note_error(text ? text : "");
  });
  // The error callback gets this pointer back as its last argument, so the client must stay at one
  // address.
  rd_kafka_conf_set_opaque(conf, this);
  // On success the handle takes over conf; on failure conf is still ours to destroy.
  rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
  if (!handle) {
    rd_kafka_conf_destroy(conf);
    throw KafkaError(reason);
  }
  handle_.reset(handle);
  // Started last, because serve uses handle_.
  server_ = std::thread([this] { serve(); });
}

// The order matters: flush while the thread still polls, stop and join it, then purge. The last
// poll runs the callbacks of the purged messages, which release their Pending objects.
KafkaProducerClient::~KafkaProducerClient() {
  rd_kafka_flush(handle_.get(), 5000);
  stopping_ = true;
  server_.join();
  // Messages still unanswered fail now, so nobody waits for ever.
  rd_kafka_purge(handle_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  rd_kafka_poll(handle_.get(), 0);
}

// The 100 ms limit bounds how long an idle poll delays the join.
void KafkaProducerClient::serve() {
  while (!stopping_) rd_kafka_poll(handle_.get(), 100);
}

void KafkaProducerClient::note_error(const std::string& text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = text;
}

void KafkaProducerClient::connect(std::chrono::milliseconds limit) {
  {
    // Cleared so that the text added below comes from this attempt; the polling thread may set it
    // while the metadata call blocks.
    std::lock_guard lock(error_mutex_);
    last_error_.clear();
  }
  const rd_kafka_metadata_t* metadata = nullptr;
  const rd_kafka_resp_err_t err = rd_kafka_metadata(handle_.get(), 0, nullptr, &metadata,
                                                    static_cast<int>(limit.count()));
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_metadata_destroy(metadata);
    return;
  }
  std::string reason = rd_kafka_err2str(err);
  std::lock_guard lock(error_mutex_);
  if (!last_error_.empty()) reason += " (" + last_error_ + ")";
  throw KafkaError(reason);
}

// Takes its strings by value, because references could dangle while the coroutine is suspended.
awaitable<void> KafkaProducerClient::send(std::string topic, std::string key, std::string value) {
  auto report = std::make_shared<Report>(co_await asio::this_coro::executor, 1);
  auto* pending = new Pending{report};
  const rd_kafka_resp_err_t err = rd_kafka_producev(
      handle_.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_KEY(key.data(), key.size()),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_OPAQUE(pending),
      RD_KAFKA_V_END);
  // A message that was not queued gets no report, so its Pending is freed here. After success it
  // belongs to on_delivery and must not be touched.
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    delete pending;
    throw KafkaError(rd_kafka_err2str(err));
  }
  std::string reason = co_await report->async_receive(asio::use_awaitable);
  if (!reason.empty()) throw KafkaError(reason);
}

std::string KafkaProducerClient::library_version() {
  return rd_kafka_version_str();
}

}  // namespace velkor::cloud
