#include "receiver/nats/NatsLog.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/base/TextEscape.h"
#include "platform/linux/base/Threads.h"

namespace kyt::receiver {
namespace {

constexpr int64_t kConnectMilliseconds = 2000;
constexpr int64_t kReconnectMilliseconds = 250;
// A write that the server does not take ends the connection, and another server is tried.
constexpr int64_t kWriteMilliseconds = 1500;
constexpr std::chrono::milliseconds kAskAgain(500);
constexpr std::chrono::seconds kEndTime(5);
// Of a message's size, for its headers.
constexpr int64_t kHeaderRoom = 8192;
// What posts, and the beginning of a bad one, need at least.
constexpr int64_t kLeastPayload = 65536 + kHeaderRoom;

std::string textOf(natsStatus status) {
  return natsStatus_GetText(status);
}

std::string eventSubject(const std::string& partition) {
  return "kyt.events." + partition;
}

// "nats://NAME:PASSWORD@HOST" as it may be shown.
std::string withoutPassword(std::string url) {
  const size_t scheme = url.find("://"), end = url.rfind('@');
  if (scheme != std::string::npos && end != std::string::npos && end > scheme)
    url.erase(scheme + 3, end + 1 - (scheme + 3));
  return url;
}

}  // namespace

NatsLog::NatsLog(const LogSettings& settings, Log& lines) : settings_(settings), lines_(lines) {}

NatsLog::~NatsLog() {
  NatsLog::stop();
}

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
  then(natsOptions_SetWriteDeadline(made, kWriteMilliseconds));
  // The library would collect messages for a millisecond; that is most of what a device waits for.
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
  return status;
}

void NatsLog::start(LogListener& listener) {
  listener_ = &listener;
  thread_ = std::thread([this] { run(); });
}

void NatsLog::publish(uint64_t token, std::shared_ptr<const LogMessage> message) {
  MutexLock lock(mutex_);
  queue_.push_back({token, std::move(message)});
  if (queue_.size() == 1) changed_.notifyAll();
}

void NatsLog::publishDeadLetter(std::shared_ptr<const LogMessage> message) {
  if (!isConnected_) return listener_->deadLetterAnswered(false);
  publish(0, std::move(message));
}

void NatsLog::stop() {
  {
    MutexLock lock(mutex_);
    if (isStopping_) return;
    isStopping_ = true;
    changed_.notifyAll();
  }
  if (thread_.joinable()) thread_.join();
  {
    MutexLock lock(upMutex_);
    isEnding_ = true;
  }
  if (subscription_) natsSubscription_Unsubscribe(subscription_.get());
  if (connection_) natsConnection_Close(connection_.get());
  {
    const MonotonicTime deadline = std::chrono::steady_clock::now() + kEndTime;
    MutexLock lock(mutex_);
    while (!(ended_.connection && ended_.subscription) && changed_.waitUntil(mutex_, deadline)) {
    }
  }
  subscription_.reset();
  connection_.reset();
}

bool NatsLog::isStopping() {
  MutexLock lock(mutex_);
  return isStopping_;
}

void NatsLog::run() {
  beginServiceThread("kyt-publish");
  while (!isStopping() && !connect()) {
    MutexLock lock(mutex_);
    if (!isStopping_) changed_.waitUntil(mutex_, std::chrono::steady_clock::now() + kAskAgain);
  }
  while (!isStopping()) {
    // Which stream takes the events' subject: none as long as nobody has made it, or it has no leader.
    if (isConnected_ && !hasStream_ && !isTooSmall_)
      ask("$JS.API.STREAM.NAMES", "names", R"({"subject":")" + eventSubject("0") + R"("})");
    for (const Item& item : takeItems()) write(item);
    // Posts go first.
    if (hasStream_ && mustAskRetention_.exchange(false))
      ask("$JS.API.STREAM.INFO." + settings_.stream, "info", "");
  }
}

// Waits for some.
std::deque<NatsLog::Item> NatsLog::takeItems() {
  const MonotonicTime deadline = std::chrono::steady_clock::now() + kAskAgain;
  MutexLock lock(mutex_);
  while (queue_.empty() && !isStopping_ && changed_.waitUntil(mutex_, deadline)) {
  }
  return std::exchange(queue_, {});
}

bool NatsLog::connect() {
  Owned<natsOptions> options;
  natsConnection* connection = nullptr;
  natsSubscription* subscription = nullptr;
  natsInbox* inbox = nullptr;
  natsStatus status = makeOptions(options);
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options.get());
  connection_.reset(connection);
  if (status == NATS_OK) {
    MutexLock lock(mutex_);
    ended_.connection = false;
  }
  if (status == NATS_OK) status = natsInbox_Create(&inbox);
  const Owned<natsInbox> ownedInbox(inbox);
  if (status == NATS_OK) {
    inbox_ = std::string(inbox) + ".";
    status = natsConnection_Subscribe(&subscription, connection, (inbox_ + "*").c_str(), &NatsLog::onMessage,
                                      this);
    subscription_.reset(subscription);
  }
  if (status == NATS_OK) status = natsSubscription_SetPendingLimits(subscription, -1, -1);
  if (status == NATS_OK) {
    {
      MutexLock lock(mutex_);
      ended_.subscription = false;
    }
    status = natsSubscription_SetOnCompleteCB(subscription, &NatsLog::onLastMessage, this);
  }
  if (status != NATS_OK) {
    const std::string text = textOf(status);
    if (std::exchange(toldProblem_, text) != text)
      lines_.error("log: cannot connect to its servers: %s", text.c_str());
    return false;
  }
  noteConnected(connection);
  return true;
}

std::optional<uint64_t> NatsLog::maxBodyBytes() const {
  const uint64_t bytes = maxBodyBytes_.load();
  return bytes == kUnknown ? std::nullopt : std::optional(bytes);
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
  MutexLock lock(log.mutex_);
  log.changed_.notifyAll();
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
  log.ended_.connection = true;
  log.changed_.notifyAll();
}

void NatsLog::onLastMessage(void* self) {
  auto& log = *static_cast<NatsLog*>(self);
  MutexLock lock(log.mutex_);
  log.ended_.subscription = true;
  log.changed_.notifyAll();
}

void NatsLog::setUp(bool isUp) {
  MutexLock lock(upMutex_);
  if (!isEnding_ && std::exchange(isUp_, isUp) != isUp) listener_->logIsUp(isUp);
}

void NatsLog::ask(const std::string& subject, const char* reply, const std::string& request) {
  static_cast<void>(natsConnection_PublishRequest(connection_.get(), subject.c_str(),
                                                  (inbox_ + reply).c_str(), request.data(),
                                                  static_cast<int>(request.size())));
}

natsStatus NatsLog::publish(const Item& item) {
  const LogMessage& content = *item.message;
  const bool isDead = item.token == 0;
  const std::string subject =
      isDead ? kDeadSubject : eventSubject(std::to_string(partitionOf(content.id, settings_.partitions)));
  const std::string reply = inbox_ + (isDead ? "dead" : std::to_string(item.token));
  natsMsg* message = nullptr;
  natsStatus status = natsMsg_Create(&message, subject.c_str(), reply.c_str(), content.body.data(),
                                     static_cast<int>(content.body.size()));
  const Owned<natsMsg> owned(message);
  if (status == NATS_OK && !isDead) status = natsMsgHeader_Set(message, "Nats-Msg-Id", content.id.c_str());
  for (const auto& [name, value] : content.headers)
    if (status == NATS_OK) status = natsMsgHeader_Set(message, name.c_str(), value.c_str());
  return status == NATS_OK ? natsConnection_PublishMsg(connection_.get(), message) : status;
}

void NatsLog::write(const Item& item) {
  const bool isDead = item.token == 0;
  if (isDead) ++deadInFlight_;
  // The library would keep it for when it is connected again; the spool does that better.
  const natsStatus status = isConnected_ ? publish(item) : NATS_CONNECTION_DISCONNECTED;
  if (status == NATS_OK) return;
  if (isDead) return endDeadLetter(false);
  const auto verdict = status == NATS_MAX_PAYLOAD ? LogVerdict::refusedForGood : LogVerdict::refused;
  listener_->logAnswered(item.token, {verdict, textOf(status)});
}

StreamsMade NatsLog::makeStreams(bool updates) {
  if (!connect()) return {"cannot connect: " + toldProblem_, {}};
  jsCtx* context = nullptr;
  const natsStatus status = natsConnection_JetStream(&context, connection_.get(), nullptr);
  const Owned<jsCtx> owned(context);
  if (status != NATS_OK) return {textOf(status), {}};
  return receiver::makeStreams(context, settings_, updates);
}

}  // namespace kyt::receiver
