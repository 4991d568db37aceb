// How the log is connected to its servers, and what is known of them then.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/base/TextEscape.h"
#include "receiver/nats/NatsLog.h"

namespace kyt::receiver {
namespace {

constexpr int64_t kConnectMilliseconds = 2000;
constexpr int64_t kReconnectMilliseconds = 250;
// Of a message's size, for its headers.
constexpr int64_t kHeaderRoom = 8192;
// What posts, and the beginning of a bad one, need at least.
constexpr int64_t kLeastPayload = 65536 + kHeaderRoom;

// "nats://NAME:PASSWORD@HOST" as it may be shown.
std::string withoutPassword(std::string url) {
  const size_t scheme = url.find("://"), end = url.rfind('@');
  if (scheme != std::string::npos && end != std::string::npos && end > scheme)
    url.erase(scheme + 3, end + 1 - (scheme + 3));
  return url;
}

}  // namespace

natsStatus NatsLog::makeOptions(Owned<natsOptions>& options) {
  natsOptions* made = nullptr;
  if (const natsStatus status = natsOptions_Create(&made); status != NATS_OK) return status;
  options.reset(made);
  std::vector<const char*> servers;
  for (const std::string& server : settings_.servers) servers.push_back(server.c_str());
  natsStatus status = natsOptions_SetServers(made, servers.data(), static_cast<int>(servers.size()));
  const auto then = [&](natsStatus next) { status = status == NATS_OK ? next : status; };
  then(natsOptions_SetName(made, "kytreceiver"));
  then(natsOptions_SetTimeout(made, kConnectMilliseconds));
  then(natsOptions_SetMaxReconnect(made, -1));
  then(natsOptions_SetReconnectWait(made, kReconnectMilliseconds));
  then(natsOptions_SetReconnectJitter(made, kReconnectMilliseconds, kReconnectMilliseconds));
  then(natsOptions_SetPingInterval(made, 1000));
  then(natsOptions_SetMaxPingsOut(made, 2));
  then(natsOptions_SetWriteDeadline(made, kWriteTime.count()));
  // Else a thread of the library writes, once a millisecond.
  then(natsOptions_SetSendAsap(made, true));
  then(natsOptions_SetDisconnectedCB(made, &NatsLog::onDown, this));
  then(natsOptions_SetReconnectedCB(made, &NatsLog::onUp, this));
  then(natsOptions_SetClosedCB(made, &NatsLog::onClosed, this));
  if (!settings_.caFile.empty()) {
    then(natsOptions_SetSecure(made, true));
    then(natsOptions_LoadCATrustedCertificates(made, settings_.caFile.c_str()));
  }
  if (!settings_.credentials.empty())
    then(natsOptions_SetUserCredentialsFromFiles(made, settings_.credentials.c_str(), nullptr));
  const bool secure = !settings_.caFile.empty() ||
                      std::any_of(settings_.servers.begin(), settings_.servers.end(),
                                  [](const std::string& server) { return server.starts_with("tls:"); });
  // Without listener nobody waits for the socket: the library reads it then.
  if (listener_ != nullptr) then(socket_.use(made, secure));
  return status;
}

bool NatsLog::connect() {
  Owned<natsOptions> options;
  natsConnection* connection = nullptr;
  natsStatus status = makeOptions(options);
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options.get());
  connection_.reset(connection);
  if (status == NATS_OK) {
    MutexLock lock(mutex_);
    isClosed_ = false;
  }
  if (status == NATS_OK) status = subscribe(connection);
  if (status != NATS_OK) {
    std::string text = natsStatus_GetText(status);
    for (const std::string& file : {settings_.caFile, settings_.credentials})
      if (!file.empty() && ::access(file.c_str(), R_OK) != 0)
        text += "; " + file + ": " + std::strerror(errno);
    if (std::exchange(toldProblem_, text) != text)
      lines_.error("log: cannot connect to its servers: %s", text.c_str());
    return false;
  }
  noteConnected(connection);
  return true;
}

natsStatus NatsLog::subscribe(natsConnection* connection) {
  natsInbox* inbox = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  const Owned<natsInbox> owned(inbox);
  if (status != NATS_OK) return status;
  inbox_ = std::string(inbox) + ".";
  subscriptions_.clear();
  for (uint32_t i = 0; i < groups() + 2 && status == NATS_OK; ++i) {
    const std::string name = i < groups() ? std::to_string(i) : i == groups() ? kDead : kAsk;
    natsSubscription* subscription = nullptr;
    status = natsConnection_SubscribeSync(&subscription, connection, (inbox_ + name + ".*").c_str());
    if (status == NATS_OK) status = natsSubscription_SetPendingLimits(subscription, -1, -1);
    subscriptions_.emplace_back(subscription);
  }
  return status;
}

void NatsLog::noteConnected(natsConnection* connection) {
  const int64_t payload = natsConnection_GetMaxPayload(connection);
  isTooSmall_ = payload < kLeastPayload;
  maxBodyBytes_ = isTooSmall_ ? kUnknown : static_cast<uint64_t>(payload - kHeaderRoom);
  char url[256] = "";
  natsConnection_GetConnectedUrl(connection, url, sizeof url);
  lines_.normal("log: connected to %s, which takes messages of %lld bytes",
                escapedText(withoutPassword(url)).c_str(), static_cast<long long>(payload));
  if (isTooSmall_)
    lines_.error("log: it is given nothing: its servers' max_payload is below %lld",
                 static_cast<long long>(kLeastPayload));
  else if (maxBodyBytes_ < settings_.maxBodyBytes)
    lines_.error(
        "log: posts over %llu bytes are refused, since its servers' max_payload is smaller than "
        "limits.max_body_bytes (%llu) and 8192",
        static_cast<unsigned long long>(maxBodyBytes_.load()),
        static_cast<unsigned long long>(settings_.maxBodyBytes));
  hasStream_ = false;
  isConnected_ = true;
}

void NatsLog::onUp(natsConnection* connection, void* self) {
  auto& log = *static_cast<NatsLog*>(self);
  log.noteConnected(connection);
  log.mustAskStream_ = true;
  log.socket_.wake();
}

void NatsLog::onDown(natsConnection* /*connection*/, void* self) {
  auto& log = *static_cast<NatsLog*>(self);
  log.isConnected_ = false;
  log.hasStream_ = false;
  log.setUp(false);
  for (uint64_t lost = log.deadInFlight_.exchange(0); lost > 0; --lost)
    log.listener_->deadLetterAnswered(false);
}

void NatsLog::onClosed(natsConnection* /*connection*/, void* self) {
  auto& log = *static_cast<NatsLog*>(self);
  MutexLock lock(log.mutex_);
  log.isClosed_ = true;
  log.changed_.notifyAll();
}

}  // namespace kyt::receiver
