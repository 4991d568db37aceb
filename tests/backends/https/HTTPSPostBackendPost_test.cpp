// The message, its request, and what replies do.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

#include "backend/PayloadCompression.h"
#include "platform/base/Books.h"
#include "tests/backends/https/HTTPSFixture.h"

namespace kyt {
namespace {

class HTTPSPostBackendPost : public HTTPSFixture {
 protected:
  // An enabled back end that sends each event alone.
  HTTPSPostBackend& sending() {
    entry_.set("expedite", 1);
    return decided();
  }
  void post(std::string json, int32_t flag = 0, FlushCompletion completion = nullptr) {
    backend().postJSONMessage(std::move(json), MessageFlag{flag}, std::nullopt, std::nullopt,
                              std::move(completion));
  }
  Value clientID() {
    const Value posted = message(poster_->requests.size() - 1);
    const Value* id = posted.dictionary()->find("clientId");
    return id != nullptr ? *id : Value();
  }
  std::string postedTo(const char* address) {
    backend().setPostURL(String(address));
    post("{}");
    return poster_->requests.back().url;
  }
  void setInternalBuild() { platform_.deviceProperties.setProperty("ReleaseType", "Internal"); }
};

TEST_F(HTTPSPostBackendPost, TheMessageHasTimeClientAndEventsInThisOrder) {
  platform_.clock.setTimeOfDay({1769860800, 250000});
  sending();
  send(5);
  const Value posted = message(0);
  std::vector<std::string> keys;
  for (const DictionaryEntry& entry : *posted.dictionary()) keys.push_back(entry.key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"postTime", "clientId", "events"}));
  EXPECT_EQ(*posted.dictionary()->find("postTime"), Value(1769860800.25));
  EXPECT_EQ(clientID(), platform_.userDefaults.value(kKYTReportingDefaultsDomain, "uuidRespectDnu"));
}

TEST_F(HTTPSPostBackendPost, TheClientIDFollowsTheEntry) {
  entry_.set("override_dnu", 1);
  sending();
  send(5);
  EXPECT_EQ(clientID(), platform_.userDefaults.value(kKYTReportingDefaultsDomain, "uuidOverrideDnu"));
  entry_.set("custom_clientId", 1);
  backend_.reset();
  sending();
  send(5);
  EXPECT_EQ(clientID(), platform_.userDefaults.value(kKYTReportingDefaultsDomain, "uuid:a:b"));
  entry_.set("extras_on_internal", 1);
  backend_.reset();
  sending();
  send(5);
  EXPECT_EQ(clientID(), platform_.userDefaults.value(kKYTReportingDefaultsDomain, "uuid:a:b"));
  facts_.isInternal = true;
  backend_.reset();
  sending();
  send(5);
  EXPECT_EQ(clientID(), Value("0123456789012345678901234567890123456789"));
}

TEST_F(HTTPSPostBackendPost, WithoutConsentTheClientIDIsTheOneOfEntriesThatOverrideIt) {
  platform_.consent.setAllowed(false);
  entry_.set("override_dnu", 1);
  sending();
  send(5);
  ASSERT_EQ(poster_->requests.size(), 1u);
  EXPECT_EQ(clientID(), platform_.userDefaults.value(kKYTReportingDefaultsDomain, "uuidOverrideDnu"));
  EXPECT_NE(clientID(), platform_.userDefaults.value(kKYTReportingDefaultsDomain, "uuidRespectDnu"));
}

TEST_F(HTTPSPostBackendPost, AnyValueButZeroOfExtrasOnInternalSendsTheDevicesIdentifier) {
  facts_.isInternal = true;
  for (const Value& value : {Value(2), Value(-1), Value(256), Value("3")}) {
    entry_.set("extras_on_internal", value);
    backend_.reset();
    sending();
    send(5);
    EXPECT_EQ(clientID(), Value("0123456789012345678901234567890123456789")) << description(value);
  }
  entry_.set("extras_on_internal", 0);
  backend_.reset();
  sending();
  send(5);
  EXPECT_EQ(clientID(), platform_.userDefaults.value(kKYTReportingDefaultsDomain, "uuidRespectDnu"));
}

TEST_F(HTTPSPostBackendPost, WithoutAClientIDCarriesItsTimeAlone) {
  entry_.set("extras_on_internal", 1);
  facts_.isInternal = true;
  facts_.udid = std::nullopt;
  sending();
  send(5);
  EXPECT_EQ(message(0).dictionary()->size(), 1u);
  EXPECT_TRUE(message(0).dictionary()->contains("postTime"));
}

TEST_F(HTTPSPostBackendPost, TheBodyIsCompact) {
  sending();
  send(5);
  std::string body(poster_->requests[0].body.view());
  if (poster_->header(0, "Content-Encoding")) body = unzipped(body);
  EXPECT_EQ(body.find_first_of("\n\t"), std::string::npos);
  EXPECT_EQ(body.substr(0, 12), "{\"postTime\":");
}

TEST_F(HTTPSPostBackendPost, DatesBecomeSecondsAndWhatJSONCannotCarryGoes) {
  sending();
  const double infinity = std::numeric_limits<double>::infinity();
  send(5, {{"date", Date{1.5}},
           {"never", Date{infinity}},
           {"array", Array{1}},
           {"dictionary", Dictionary{{"a", 1}}},
           {"data", Data(std::string_view("x"))},
           {"null", Value()},
           {"infinite", infinity},
           {"true", true},
           {"text", "x"}});
  const Dictionary record = events(0).at(0);
  EXPECT_EQ(*record.find("date"), Value(1.5));
  EXPECT_EQ(*record.find("never"), Value(-1.0));
  EXPECT_EQ(*record.find("true"), Value(true));
  EXPECT_EQ(*record.find("text"), Value("x"));
  for (const char* key : {"array", "dictionary", "data", "null", "infinite"})
    EXPECT_FALSE(record.contains(key)) << key;
  EXPECT_EQ(dropped(Reason::valueNotPostable), 5u);
  EXPECT_TRUE(platform_.sink.contains(
      LogLevel::error,
      "HTTPSPostBackend(createMessageForPostAndLogging): JSONWriter unable to handle key: array, value: [1]"));
  EXPECT_TRUE(platform_.sink.contains(
      LogLevel::error,
      "HTTPSPostBackend(createMessageForPostAndLogging): JSONWriter unable to handle key: null, value: (null)"));
}

TEST_F(HTTPSPostBackendPost, ShowsAPrettyTextOnlyWithConsentOrWhereForced) {
  const auto shown = [this](bool consent, int environment, bool forced, int overrideDnu) {
    platform_.consent.setAllowed(consent);
    platform_.userDefaults.put(kKYTReportingDefaultsDomain, "environmentType", environment);
    platform_.userDefaults.put(kKYTReportingDefaultsDomain, "forceEventLogging", forced);
    entry_.set("override_dnu", overrideDnu);
    backend_.reset();
    sending();
    return !send(5).isNull();
  };
  EXPECT_TRUE(shown(true, 4, false, 0));
  EXPECT_FALSE(shown(true, 4, false, 1));
  EXPECT_FALSE(shown(false, 4, true, 1));
  EXPECT_FALSE(shown(false, 3, true, 1));
  EXPECT_TRUE(shown(false, 2, true, 1));
  EXPECT_TRUE(shown(false, 1, true, 1));
  EXPECT_FALSE(shown(false, 1, false, 1));
}

TEST_F(HTTPSPostBackendPost, WithoutConsentAndOverrideShowsNothing) {
  platform_.consent.setAllowed(false);
  entry_.set("expedite", 1);
  facts_.requireUserInfo = false;  // the state of such a session asks for no consent
  decided();
  EXPECT_TRUE(send(5).isNull());
  EXPECT_EQ(poster_->requests.size(), 1u);
}

TEST_F(HTTPSPostBackendPost, NobodyWhoAskedForNoPrettyTextPaysForOne) {
  sending();
  platform_.sink.clear();
  EXPECT_TRUE(backend().createMessageForPostAndLogging(Array{Dictionary{{"k", 1}}}, nullptr));
  EXPECT_FALSE(platform_.sink.contains("userDefaultsEnvironment"));
}

TEST_F(HTTPSPostBackendPost, SendsItsHeadersInOrder) {
  facts_.isInternal = true;
  facts_.setSelfVersion("8.1.2");
  sending();
  backend().setDigestKey(Data(std::string_view("key")));
  send(5);
  std::vector<std::string> names;
  for (const auto& [name, value] : poster_->requests[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-KYT-Client-Name", "X-KYT-Service-Name",
                                             "X-KYT-Internal-Build", "User-Agent", "X-KYT-Client-Version",
                                             "X-KYT-Sender", "X-KYT-Event-Map", "Accept", "Content-Type",
                                             "Content-Length", "Content-Encoding", "X-KYT-DIGEST"}));
  EXPECT_EQ(poster_->header(0, "X-KYT-Client-Name"), "a");
  EXPECT_EQ(poster_->header(0, "X-KYT-Service-Name"), "b");
  EXPECT_EQ(poster_->header(0, "X-KYT-Internal-Build"), "1");
  EXPECT_EQ(poster_->header(0, "User-Agent"), "KYTReporting/8.1.2 (Phone9,1; 17.1)");
  EXPECT_EQ(poster_->header(0, "X-KYT-Client-Version"), "3");
  EXPECT_EQ(poster_->header(0, "X-KYT-Sender"), "QG");
  EXPECT_EQ(poster_->header(0, "X-KYT-Event-Map"), "5 2");
  EXPECT_EQ(poster_->header(0, "Accept"), "application/json");
  EXPECT_EQ(poster_->header(0, "Content-Type"), "application/json");
  EXPECT_EQ(poster_->header(0, "Content-Length"), std::to_string(poster_->requests[0].body.size()));
  EXPECT_EQ(poster_->header(0, "Content-Encoding"), "gzip");
  EXPECT_EQ(poster_->requests[0].method, "POST");
  EXPECT_TRUE(poster_->requests[0].allowsCellularAccess);
  EXPECT_EQ(poster_->requests[0].maxRedirects, 0);
}

TEST_F(HTTPSPostBackendPost, LeavesOutHeadersThatDoNotApply) {
  facts_.hardwareType = std::nullopt;
  decided();
  backend().setUserInfoDict(std::nullopt);
  post("{}");
  for (const char* name : {"X-KYT-Client-Name", "X-KYT-Service-Name", "X-KYT-Internal-Build",
                           "X-KYT-Event-Map", "Content-Encoding", "X-KYT-DIGEST"})
    EXPECT_FALSE(poster_->header(0, name)) << name;
  EXPECT_EQ(poster_->header(0, "User-Agent"), "KYTReporting/8.0 ((null); 17.1)");
  EXPECT_EQ(poster_->header(0, "Content-Length"), "2");
}

TEST_F(HTTPSPostBackendPost, ClientVersionsHaveSixteenBits) {
  facts_.clientVersion = 65535;
  sending();
  send(5);
  EXPECT_EQ(poster_->header(0, "X-KYT-Client-Version"), "65535");
  EXPECT_EQ(*events(0).at(0).find("_clientVersion"), Value(65535));
}

TEST_F(HTTPSPostBackendPost, AWiFiOnlyBackEndForbidsCellularAccess) {
  entry_.set("use_wifi_only", 1);
  decided();
  post("{}");
  EXPECT_FALSE(poster_->requests[0].allowsCellularAccess);
}

TEST_F(HTTPSPostBackendPost, CompressesOnlyWhatGetsShorter) {
  decided();
  post(std::string(120, 'a'));
  EXPECT_EQ(poster_->header(0, "Content-Encoding"), "gzip");
  EXPECT_EQ(unzipped(std::string(poster_->requests[0].body.view())), std::string(120, 'a'));
  std::string noise;  // deflate finds nothing to shorten in it
  uint32_t random = 1;
  for (int i = 0; i < 120; ++i) noise += static_cast<char>((random = random * 1664525u + 1013904223u) >> 24);
  post(noise);
  EXPECT_FALSE(poster_->header(1, "Content-Encoding"));
  EXPECT_EQ(poster_->requests[1].body.view(), noise);
}

TEST_F(HTTPSPostBackendPost, ABodyThatStaysAsLongGoesUncompressed) {
  decided();
  std::string json = "abcdefghijklmnopqrstuvwxyz0123456789";
  while (gzipDeflate(platform_.platform, std::as_bytes(std::span(json)))->size() > json.size()) json += 'a';
  ASSERT_EQ(gzipDeflate(platform_.platform, std::as_bytes(std::span(json)))->size(), json.size());
  post(json);
  EXPECT_FALSE(poster_->header(0, "Content-Encoding"));
  EXPECT_EQ(poster_->requests[0].body.view(), json);
}

TEST_F(HTTPSPostBackendPost, MapsAnEventOnlyByMethodAndResponseCode) {
  decided();
  backend().postJSONMessage("{}", MessageFlag{}, 5, std::nullopt, nullptr);
  backend().postJSONMessage("{}", MessageFlag{}, std::nullopt, 2, nullptr);
  EXPECT_FALSE(poster_->header(0, "X-KYT-Event-Map"));
  EXPECT_FALSE(poster_->header(1, "X-KYT-Event-Map"));
}

TEST_F(HTTPSPostBackendPost, GoesUncompressedWhenCompressionFails) {
  decided();
  platform_.deflate.faults.initialize = -4;
  post(std::string(1000, 'a'));
  EXPECT_FALSE(poster_->header(0, "Content-Encoding"));
  EXPECT_EQ(poster_->requests[0].body.size(), 1000u);
}

TEST_F(HTTPSPostBackendPost, SignsTheBodyAsItIsSent) {
  decided();
  const std::string key("a digest key");
  backend().setDigestKey(Data(std::string_view(key)));
  post(std::string(500, 'a'));
  const std::string_view body = poster_->requests[0].body.view();
  EXPECT_EQ(unzipped(std::string(body)), std::string(500, 'a'));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  ASSERT_EQ(length, 20u);
  std::string expected("<");
  for (unsigned i = 0; i < length; ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x", digest[i]);
    if (i != 0 && i % 4 == 0) expected += ' ';
    expected += digits;
  }
  EXPECT_EQ(poster_->header(0, "X-KYT-DIGEST"), expected + ">");
}

TEST_F(HTTPSPostBackendPost, KnowsNoOtherDigestAlgorithm) {
  decided();
  backend().setDigestKey(Data(std::string_view("key")));
  backend().setDigestAlgorithm(1);
  post("{}");
  EXPECT_FALSE(poster_->header(0, "X-KYT-DIGEST"));
}

TEST_F(HTTPSPostBackendPost, ForcesHTTPSOnDevicesOfUsers) {
  decided();
  EXPECT_EQ(postedTo("http://a.example.org/x"), "https://a.example.org/x");
  EXPECT_EQ(postedTo("HTTPS://a.example.org/x"), "HTTPS://a.example.org/x");
  EXPECT_EQ(postedTo("ftp://a.example.org/?u=http://b"), "https://a.example.org/?u=http");
  EXPECT_EQ(postedTo("https://a.example.org/?u=http://b"), "https://a.example.org/?u=http://b");
  EXPECT_EQ(postedTo("a.example.org"), "a.example.org");
}

TEST_F(HTTPSPostBackendPost, LeavesTheSchemeOnInternalBuilds) {
  setInternalBuild();
  decided();
  EXPECT_EQ(postedTo("http://a.example.org/x"), "http://a.example.org/x");
}

TEST_F(HTTPSPostBackendPost, WithoutAnAddressPostsNothing) {
  decided();
  backend().setPostURL(std::nullopt);
  FlushAnswer answer;
  post("{}", 0, answer.completion());
  EXPECT_EQ(answer.error, (Error{kKYTReportingErrorDomain, -1, "postURL is nil"}));
  EXPECT_TRUE(poster_->requests.empty());
  EXPECT_EQ(dropped(Reason::postWithoutURL), 1u);
}

TEST_F(HTTPSPostBackendPost, ARealtimePostNeedsTheRealtimeAddress) {
  backend().setPostURL(String("https://post.example.org"));
  FlushAnswer answer;
  post("{}", 1, answer.completion());
  EXPECT_EQ(answer.error->localizedDescription, "postURL is nil");
  post("{}", 2);
  EXPECT_EQ(poster_->requests.size(), 1u);
}

TEST_F(HTTPSPostBackendPost, WithoutAPosterNothingIsSentAndNobodyIsTold) {
  decided();
  poster_.reset();
  FlushAnswer answer;
  post("{}", 0, answer.completion());
  EXPECT_EQ(answer.calls, 0);
  EXPECT_EQ(dropped(Reason::postWithoutPoster), 1u);
}

TEST_F(HTTPSPostBackendPost, AReplyOf5xxDisablesTheBackEnd) {
  for (const int status : {500, 503, 599}) {
    backend_.reset();
    poster_ = std::make_shared<RecordingPoster>();
    decided();
    FlushAnswer answer;
    post("{}", 0, answer.completion());
    poster_->answer(0, status);
    EXPECT_EQ(backend().state(), kBackendStateDisabled);
    const std::string text = "backend httppost disabled by server " + std::to_string(status) + " return code";
    EXPECT_EQ(answer.error, (Error{kKYTReportingErrorDomain, status, text}));
    EXPECT_TRUE(platform_.sink.contains(LogLevel::normal, "postJSONMessage: " + text));
    EXPECT_TRUE(answer.result.isNull());
  }
  EXPECT_EQ(dropped(Reason::postRefused), 3u);
}

TEST_F(HTTPSPostBackendPost, AnyOtherReplyDoesNot) {
  for (const int status : {200, 302, 404, 499, 600}) {
    backend_.reset();
    poster_ = std::make_shared<RecordingPoster>();
    decided();
    FlushAnswer answer;
    post("{}", 0, answer.completion());
    poster_->answer(0, status);
    EXPECT_EQ(backend().state(), kBackendStateEnabled) << status;
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.error);
  }
  EXPECT_EQ(dropped(Reason::postRefused), 2u);
}

TEST_F(HTTPSPostBackendPost, ADisabledBackEndMayBeEnabledAgain) {
  decided();
  post("{}");
  poster_->answer(0, 503);
  EXPECT_EQ(backend().state(), kBackendStateDisabled);
  backend().updateState();
  EXPECT_EQ(backend().state(), kBackendStateEnabled);
}

TEST_F(HTTPSPostBackendPost, ATransportErrorIsLoggedCountedAndPassedOn) {
  decided();
  FlushAnswer answer;
  post("{}", 0, answer.completion());
  const Error error{kKYTURLErrorDomain, 7, "no connection"};
  poster_->fail(0, error);
  EXPECT_EQ(answer.error, error);
  EXPECT_EQ(backend().state(), kBackendStateEnabled);
  EXPECT_EQ(dropped(Reason::postFailed), 1u);
  EXPECT_TRUE(platform_.sink.contains(LogLevel::error,
                                      "HTTPSPostBackend(postJsonMessage): post error: no connection"));
}

TEST_F(HTTPSPostBackendPost, AStatusWithATransportErrorTogetherCountsAsTheStatusAndLogsBoth) {
  const Error error{kKYTURLErrorDomain, 18, "cut"};
  decided();
  FlushAnswer ok, refused;
  post("{}", 0, ok.completion());
  poster_->breakOff(0, 200, error);
  EXPECT_EQ(ok.error, error);
  EXPECT_EQ(backend().state(), kBackendStateEnabled);
  EXPECT_EQ(dropped(Reason::postFailed), 1u);
  post("{}", 0, refused.completion());
  poster_->breakOff(1, 503, error);
  EXPECT_EQ(backend().state(), kBackendStateDisabled);
  EXPECT_EQ(refused.error,
            (Error{kKYTReportingErrorDomain, 503, "backend httppost disabled by server 503 return code"}));
  EXPECT_EQ(platform_.sink.count(LogLevel::error, "HTTPSPostBackend(postJsonMessage): post error: cut"), 2u);
  EXPECT_EQ(dropped(Reason::postFailed), 1u) << "one request counts once";
  EXPECT_EQ(dropped(Reason::postRefused), 1u);
}

TEST_F(HTTPSPostBackendPost, AReplyWithoutACompletionIsTakenToo) {
  decided();
  post("{}");
  poster_->answer(0, 503);
  EXPECT_EQ(backend().state(), kBackendStateDisabled);
}

TEST_F(HTTPSPostBackendPost, AReplyThatFindsItsBackEndGoneStillCallsItsCompletion) {
  decided();
  send(5);
  FlushAnswer answer;
  const Value text = backend().flushMessagesWithCompletion(answer.completion());
  backend_.reset();
  poster_->answer(0, 503);
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.result, text);
  EXPECT_EQ(answer.error->code, 503);
}

TEST_F(HTTPSPostBackendPost, ACompletionMayUseTheStateQueueAgain) {
  decided();
  send(5);
  int32_t seen = -1;
  backend().setUserInfoDict(std::nullopt);
  backend().flushMessagesWithCompletion(
      [&](const Value&, const std::optional<Error>&) { seen = backend().state(); });
  EXPECT_EQ(seen, kBackendStateEnabled);
}

class LostPosts : public HTTPSPostBackendPost {
 protected:
  // A flush of three events of which the lists admit two.
  void flushTwo() {
    entry_.set("event_blacklist", Array{9});
    decided();
    for (const uint16_t method : {1, 2, 9}) send(method);
    backend().flushMessagesWithCompletion(nullptr);
  }
};

TEST_F(LostPosts, CountWithTheirEvents) {
  flushTwo();
  poster_->fail(0, Error{kKYTURLErrorDomain, 7, "no connection"});
  EXPECT_EQ(dropped(Reason::postFailed), 2u);
  EXPECT_EQ(dropped(Reason::requestFailed), 1u);
}

TEST_F(LostPosts, CountByWhatTheServerSays) {
  struct Row {
    int status;
    uint64_t redirected, refused;
  };
  for (const Row& row : {Row{200, 0, 0}, Row{299, 0, 0}, Row{300, 1, 0}, Row{302, 1, 0}, Row{399, 1, 0},
                         Row{400, 0, 1}, Row{599, 0, 1}, Row{600, 0, 0}}) {
    backend_.reset();
    poster_ = std::make_shared<RecordingPoster>();
    const uint64_t redirected = dropped(Reason::postRedirected), refused = dropped(Reason::postRefused);
    const uint64_t requests = dropped(Reason::requestRedirected) + dropped(Reason::requestRefused);
    flushTwo();
    poster_->answer(0, row.status);
    EXPECT_EQ(dropped(Reason::postRedirected) - redirected, 2 * row.redirected) << row.status;
    EXPECT_EQ(dropped(Reason::postRefused) - refused, 2 * row.refused) << row.status;
    EXPECT_EQ(dropped(Reason::requestRedirected) + dropped(Reason::requestRefused) - requests,
              row.redirected + row.refused)
        << row.status;
  }
}

TEST_F(LostPosts, CountWithTheirEventsWhenThereIsNowhereToGo) {
  entry_.set("post_url", Value());
  flushTwo();
  EXPECT_EQ(dropped(Reason::postWithoutURL), 2u);
  backend_.reset();
  entry_.set("post_url", "https://post.example.org/events");
  poster_.reset();
  flushTwo();
  EXPECT_EQ(dropped(Reason::postWithoutPoster), 2u);
}

TEST_F(LostPosts, CountEventsThatLeaveTheirMessageForWantOfAClientID) {
  entry_.set("extras_on_internal", 1);
  entry_.set("event_blacklist", Array{9});
  facts_.isInternal = true;
  facts_.udid = std::nullopt;
  flushTwo();
  EXPECT_EQ(dropped(Reason::postWithoutClientID), 2u);
  poster_->answer(0, 404);
  EXPECT_EQ(dropped(Reason::requestRefused), 1u);
  EXPECT_EQ(dropped(Reason::postRefused), 0u) << "they counted already";
}

TEST_F(LostPosts, CountNoEventThatLeftItsMessageTwice) {
  entry_.set("extras_on_internal", 1);
  entry_.set("expedite", 1);
  facts_.isInternal = true;
  facts_.udid = std::nullopt;
  decided();
  send(5);
  EXPECT_EQ(dropped(Reason::postWithoutClientID), 1u);
  poster_->fail(0, Error{kKYTURLErrorDomain, 7, "no connection"});
  EXPECT_EQ(dropped(Reason::requestFailed), 1u);
  EXPECT_EQ(dropped(Reason::postFailed), 0u);
}

TEST_F(LostPosts, AreToldOnceAMinuteWithStatusAndAddress) {
  entry_.set("post_url", "https://name:secret@post.example.org/events?key=secret");
  const std::string line =
      "postJSONMessage: https://post.example.org/events answered with status 404, 2 events of backend "
      "httppost are lost";
  flushTwo();
  poster_->answer(0, 404);
  flushTwo();
  poster_->answer(1, 404);
  EXPECT_EQ(platform_.sink.count(LogLevel::normal, line), 1u);
  platform_.clock.advance(std::chrono::seconds(61));
  flushTwo();
  poster_->answer(2, 404);
  EXPECT_EQ(platform_.sink.count(LogLevel::normal, line), 2u);
  flushTwo();
  poster_->answer(3, 302);
  EXPECT_TRUE(platform_.sink.contains(LogLevel::normal, "answered with status 302"));
  flushTwo();
  poster_->answer(4, 200);
  EXPECT_EQ(platform_.sink.count("answered with status"), 3u);
}

class HTTPSPostBackendOwner : public HTTPSFixture {
 protected:
  // A batch of a program's events, posted.
  void postBatch(uint32_t user, size_t events) {
    decided();
    auto program = std::make_shared<ReportingProgram>();
    program->user = user;
    program->clientName = "a";
    backend().setProgram(program);
    for (size_t i = 0; i < events; ++i) {
      backend().takeEvent(false);
      send(5);
    }
    backend().flushMessagesWithCompletion(nullptr);
    platform_.executor.runAll();
    ASSERT_FALSE(poster_->requests.empty());
  }
  std::vector<Departure> left() const { return platform_.departures.all(); }
};

TEST_F(HTTPSPostBackendOwner, IsToldOfAnAnsweredPost) {
  postBatch(1000, 3);
  EXPECT_TRUE(left().empty()) << "nobody knows yet";
  poster_->answer(0, 503);
  ASSERT_EQ(left().size(), 1U);
  const Departure departure = left()[0];
  EXPECT_EQ(departure.program.user, 1000U);
  EXPECT_EQ(departure.program.clientName, "a");
  EXPECT_EQ(departure.server, "https://post.example.org");
  EXPECT_EQ(departure.kind, DepartureKind::events);
  EXPECT_EQ(departure.events, 3U);
  EXPECT_EQ(departure.bytes, poster_->requests[0].body.size());
  EXPECT_TRUE(departure.isAnswered) << "also where the server refuses it";
}

TEST_F(HTTPSPostBackendOwner, IsToldOfAPostThatWasCutOffOnItsWay) {
  postBatch(1000, 2);
  poster_->fail(0, Error{kKYTURLErrorDomain, 56, "reset"});
  ASSERT_EQ(left().size(), 1U);
  EXPECT_EQ(left()[0].events, 2U);
  EXPECT_FALSE(left()[0].isAnswered);
}

TEST_F(HTTPSPostBackendOwner, IsNotToldOfAPostThatNeverLeft) {
  postBatch(1000, 2);
  poster_->fail(0, Error{kKYTURLErrorDomain, 7, "nobody listens"});
  EXPECT_TRUE(left().empty());
}

}  // namespace
}  // namespace kyt
