#include "config/StorebagFetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "platform/UserDefaults.h"
#include "platform/objects/Keys.h"
#include "tests/support/SignedBag.h"
#include "tests/support/TestPlatform.h"

namespace kyt {
namespace {

constexpr char kURL[] = "https://bags.example.org/bags/tolvar";

class StorebagFetcherTest : public ::testing::Test {
 protected:
  StorebagFetcherTest() { test_.clientBundle.setResource("publicKey", "der", testPublicKey()); }

  using Reply = FakeURLSessionFactory::Reply;
  using Headers = FakeURLSessionFactory::Headers;
  void serve(Reply reply) {
    test_.urlSessions.setResponder([reply](const URLRequest&) { return reply; });
  }
  void serveBag(const Dictionary& bag, Headers headers = {}) {
    serve({200, std::move(headers), signedBag(bag, test_.propertyLists), std::nullopt});
  }
  void serveNothing() { serve({0, {}, "", Error{kKYTURLErrorDomain, 6, "no such host"}}); }
  void setEnvironment(int type) {
    test_.userDefaults.put(kKYTReportingDefaultsDomain, "environmentType", type);
  }

  // Keeps what a fetch said for the next one, as the cache does.
  template <typename Fetched>
  std::optional<Fetched> taken(StorebagFetcher::Fetch<Fetched> fetch) {
    maxAge_ = fetch.maxAge;
    notModified_ = std::holds_alternative<StorebagFetcher::NotModified>(fetch.result);
    lastModified_ = std::move(fetch.lastModified);
    Fetched* fetched = std::get_if<Fetched>(&fetch.result);
    if (fetched == nullptr) return std::nullopt;
    return std::move(*fetched);
  }
  std::optional<Dictionary> fetch(const char* name = "torvel") {
    return taken(fetcher_.fetchStorebagWithName(String(name), lastModified_));
  }
  std::optional<Dictionary> fetchSection(int32_t clientType = 5) {
    const auto section = taken(fetcher_.fetchStorebagForEnvironmentAndClientType(clientType, lastModified_));
    if (!section) return std::nullopt;
    version_ = section->version;
    return section->contents;
  }
  int32_t maxAgeFor(const char* cacheControl) {
    serveBag(bag_, {{"Cache-Control", cacheControl}});
    EXPECT_TRUE(fetch());
    return maxAge_;
  }

  TestPlatform test_;
  Mutex backendClassLock_;
  StorebagFetcher fetcher_{test_.configuration, backendClassLock_};
  const Dictionary section_{{"httppost", Dictionary{{"active", true}}}};
  const Dictionary bag_ = releaseBag(section_);
  int32_t maxAge_ = -77;  // of no fetch
  bool notModified_ = false;
  std::optional<String> version_, lastModified_;
};

TEST_F(StorebagFetcherTest, AsksForTheBagByNameAndVersion) {
  test_.clientBundle.setVersion("9.1");
  serveBag(bag_);
  EXPECT_EQ(fetch(), bag_);
  const URLRequest request = test_.urlSessions.lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, std::string(kURL) + "/torvel?version=9.1");
  EXPECT_EQ(request.timeout, Duration(std::chrono::seconds(15)));
  EXPECT_EQ(request.maxRedirects, 5);
  EXPECT_TRUE(request.headers.empty());
  EXPECT_EQ(test_.urlSessions.configurationOf(0).sourceApplication, "com.vantu.system.diagnostics");
  EXPECT_FALSE(test_.urlSessions.configurationOf(0).waitsForConnectivity);
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::debug,
      std::string("fetchStorebagWithName: Storebag Server URL: ") + kURL + "/torvel?version=9.1"));
}

TEST_F(StorebagFetcherTest, AsksForVersionEightWithoutABundleVersion) {
  test_.clientBundle.setVersion(std::nullopt);
  serveBag(bag_);
  EXPECT_TRUE(fetch());
  EXPECT_EQ(test_.urlSessions.lastRequest().url, std::string(kURL) + "/torvel?version=8.0");
}

TEST_F(StorebagFetcherTest, UsesOneURLSessionForAllRequests) {
  serveBag(bag_);
  EXPECT_TRUE(fetch());
  EXPECT_TRUE(fetch());
  EXPECT_EQ(test_.urlSessions.sessionsCreated(), 1U);
}

TEST_F(StorebagFetcherTest, ReadsTheMaximumAge) {
  EXPECT_EQ(maxAgeFor("public, max-age=600"), 600);
  EXPECT_EQ(maxAgeFor("max-age=600, public"), 600);
  EXPECT_EQ(maxAgeFor("max-age 30"), 30);
  EXPECT_EQ(maxAgeFor("no-cache"), 86400);
  EXPECT_EQ(maxAgeFor("public, max-age"), 86400);
  EXPECT_EQ(maxAgeFor("max-age="), 0);
  EXPECT_EQ(maxAgeFor("public,max-age=600"), 86400)
      << "the word stands alone only between blanks and equals signs";
  serveBag(bag_);
  EXPECT_TRUE(fetch());
  EXPECT_EQ(maxAge_, 86400);
}

TEST_F(StorebagFetcherTest, DoesNotLookAtTheStatus) {
  serve({503, {}, signedBag(bag_, test_.propertyLists), std::nullopt});
  EXPECT_EQ(fetch(), bag_);
}

TEST_F(StorebagFetcherTest, TakesOverAndSendsBackTheModificationDate) {
  serveBag(bag_, {{"Last-Modified", "Mon, 1 Jan 2026 00:00:00 GMT"}});
  EXPECT_TRUE(fetch());
  EXPECT_EQ(lastModified_, String("Mon, 1 Jan 2026 00:00:00 GMT"));
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::debug, "fetchStorebagWithName: New 'Last-Modified: Mon, 1 Jan 2026 00:00:00 GMT' received"));
  EXPECT_TRUE(fetch());
  EXPECT_EQ(test_.urlSessions.requestHeader(1, "If-Modified-Since"), "Mon, 1 Jan 2026 00:00:00 GMT");
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::debug,
      "fetchStorebagWithName: Adding 'Last-Modified: Mon, 1 Jan 2026 00:00:00 GMT' to the header"));
}

TEST_F(StorebagFetcherTest, TakesTheMaximumAgeFromAnyOfSeveralLines) {
  serveBag(bag_, {{"Cache-Control", "public"}, {"Cache-Control", "max-age=60"}});
  EXPECT_TRUE(fetch());
  EXPECT_EQ(maxAge_, 60);
}

TEST_F(StorebagFetcherTest, ReportsAnUnchangedBag) {
  lastModified_ = String("yesterday");
  serve({304, {{"Last-Modified", "yesterday"}, {"Cache-Control", "max-age=60"}}, "", std::nullopt});
  EXPECT_FALSE(fetchSection());
  EXPECT_TRUE(notModified_);
  EXPECT_EQ(maxAge_, 60);
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::debug, "fetchStorebagWithName: storebag content has not changed. using its cached version"));
  EXPECT_EQ(test_.sink.count(LogLevel::error, "fetchStorebag"), 0U);
}

TEST_F(StorebagFetcherTest, AnEmptyReplyWithADateMeansUnchangedWhateverItsStatusAndDate) {
  lastModified_ = String("yesterday");
  serve({200, {{"Last-Modified", "today"}}, "", std::nullopt});
  EXPECT_FALSE(fetchSection());
  EXPECT_TRUE(notModified_);
  EXPECT_EQ(lastModified_, String("yesterday")) << "the bag in hand is still that one";
  EXPECT_EQ(maxAge_, 86400);
}

TEST_F(StorebagFetcherTest, WithoutADateIsUnconditionalAndNeverUnchanged) {
  serveBag(bag_, {{"Last-Modified", "today"}});
  EXPECT_EQ(fetch(), bag_);
  EXPECT_TRUE(test_.urlSessions.lastRequest().headers.empty());
  lastModified_.reset();
  serve({200, {{"Last-Modified", "today"}}, "", std::nullopt});
  EXPECT_FALSE(fetch());
  EXPECT_TRUE(test_.urlSessions.lastRequest().headers.empty());
  EXPECT_FALSE(notModified_);
  EXPECT_EQ(test_.sink.count("Adding 'Last-Modified"), 0U);
}

TEST_F(StorebagFetcherTest, AReplyCountsForAgeAndDateEvenIfItsBagIsNotGood) {
  lastModified_ = String("yesterday");
  serve({200, {{"Last-Modified", "today"}, {"Cache-Control", "max-age=60"}}, "rubbish", std::nullopt});
  EXPECT_FALSE(fetchSection());
  EXPECT_FALSE(notModified_);
  EXPECT_EQ(maxAge_, 60);
  EXPECT_EQ(lastModified_, String("today"));
}

TEST_F(StorebagFetcherTest, DoesNotTakeAnEmptyReplyForUnchangedWithoutADate) {
  lastModified_ = String("yesterday");
  serve({304, {}, "", std::nullopt});
  EXPECT_FALSE(fetchSection());
  EXPECT_FALSE(notModified_);
  EXPECT_TRUE(test_.sink.contains(LogLevel::error, "fetchStorebagWithName: Signature is missing"));
}

TEST_F(StorebagFetcherTest, DoesNotTakeAnEmptyReplyForUnchangedOnAFirstFetch) {
  serve({200, {{"Last-Modified", "today"}}, "", std::nullopt});
  EXPECT_FALSE(fetch());
  EXPECT_FALSE(notModified_);
  EXPECT_EQ(lastModified_, String("today"));
}

TEST_F(StorebagFetcherTest, LogsATransportFailureAndLeavesNoAgeAndTheDateAskedWith) {
  lastModified_ = String("yesterday");
  serveNothing();
  EXPECT_FALSE(fetch());
  EXPECT_FALSE(notModified_);
  EXPECT_EQ(maxAge_, 0);
  EXPECT_EQ(lastModified_, String("yesterday"));
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::normal, std::string("fetchStorebagWithName: Error resolving with lookup server ") + kURL +
                            "/torvel?version=8.0, sendSynchronousRequest error no such host"));
}

TEST_F(StorebagFetcherTest, LoadsTheBuiltInBagForOneFamily) {
  serveNothing();
  EXPECT_EQ(fetchSection(7), (Dictionary{{"qdx", Dictionary{{"active", true}}}}));
  EXPECT_EQ(maxAge_, 3600);
  EXPECT_EQ(version_, String("1.0.0-Cadmor-Fallback"));
  EXPECT_TRUE(
      test_.sink.contains(LogLevel::normal, "fetchStorebagWithName: Loading default storebag 'cadmor'"));
  EXPECT_TRUE(
      test_.sink.contains(LogLevel::normal,
                          "fetchStorebagWithName: For 3600 seconds it replaces the last good one: client "
                          "types 7, 11, 13 and 20 post nothing"));
}

TEST_F(StorebagFetcherTest, UsesTheBuiltInReleaseSectionInTheSeedEnvironment) {
  serveNothing();
  setEnvironment(3);
  EXPECT_EQ(fetchSection(7), (Dictionary{{"qdx", Dictionary{{"active", true}}}}));
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::error, "fetchStorebagForEnvironmentAndClientType: Seed section is missing in the storebag."));
}

TEST_F(StorebagFetcherTest, DoesNotLoadTheBuiltInBagForABadReply) {
  serve({200, {}, "rubbish", std::nullopt});
  EXPECT_FALSE(fetch("cadmor"));
}

TEST_F(StorebagFetcherTest, LogsAReplyThatIsNoPropertyList) {
  serve({200, {}, "<plist><dict>", std::nullopt});
  EXPECT_FALSE(fetch());
  EXPECT_TRUE(test_.sink.contains(LogLevel::error, "fetchStorebagWithName: propertyListWithData error "));
  EXPECT_TRUE(test_.sink.contains(LogLevel::error, "fetchStorebagWithName: Signature is missing"));
}

TEST_F(StorebagFetcherTest, TakesAWrongTypeForAMissingSignature) {
  serve(
      {200, {}, test_.propertyLists.serialize(Dictionary{{"signature", 5}, {"bag", "AAAA"}}), std::nullopt});
  EXPECT_FALSE(fetch());
  EXPECT_TRUE(test_.sink.contains(LogLevel::error, "fetchStorebagWithName: Signature is missing"));
  test_.sink.clear();
  serve({200, {}, test_.propertyLists.serialize(Array{"signature"}), std::nullopt});
  EXPECT_FALSE(fetch());
  EXPECT_TRUE(test_.sink.contains(LogLevel::error, "fetchStorebagWithName: Signature is missing"));
}

TEST_F(StorebagFetcherTest, ReportsNoErrorWithoutAPublicKey) {
  serveBag(bag_);
  test_.clientBundle.removeResource("publicKey", "der");
  EXPECT_FALSE(fetch());
  test_.clientBundle.setResource("publicKey", "der", Data("no key"));
  EXPECT_FALSE(fetch());
  EXPECT_EQ(test_.sink.count(LogLevel::error, "fetchStorebagWithName"), 0U);
}

TEST_F(StorebagFetcherTest, ReportsNoErrorWhenBase64CannotBeDecoded) {
  serve({200,
         {},
         test_.propertyLists.serialize(Dictionary{{"signature", "A"}, {"bag", "AAAA"}}),
         std::nullopt});
  EXPECT_FALSE(fetch());
  serve({200, {}, test_.propertyLists.serialize(Dictionary{{"signature", "AAAA"}}), std::nullopt});
  EXPECT_FALSE(fetch());
  EXPECT_EQ(test_.sink.count(LogLevel::error, "fetchStorebagWithName"), 0U);
}

TEST_F(StorebagFetcherTest, IgnoresCharactersOutsideTheAlphabet) {
  const auto document = test_.propertyLists.parse(signedBag(bag_, test_.propertyLists));
  Dictionary broken = *std::get<Value>(document).dictionary();
  for (const char* key : {"signature", "bag"}) {
    std::string text = broken.find(key)->string()->str();
    text.insert(10, "\n  *");
    broken.set(key, text);
  }
  serve({200, {}, test_.propertyLists.serialize(broken), std::nullopt});
  EXPECT_EQ(fetch(), bag_);
}

TEST_F(StorebagFetcherTest, RefusesASignatureOfAnotherKey) {
  serveBag(bag_);
  test_.clientBundle.setResource("publicKey", "der", otherPublicKey());
  EXPECT_FALSE(fetchSection());
  EXPECT_TRUE(
      test_.sink.contains(LogLevel::error, "fetchStorebagWithName: Signature can not be verified, 0x"));
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::error,
      "fetchStorebagForEnvironmentAndClientType: Could not fetch storebag for client type 5"));
}

TEST_F(StorebagFetcherTest, RefusesSignedBytesThatAreNoDictionary) {
  serve({200, {}, signedDocument("no property list", test_.propertyLists), std::nullopt});
  EXPECT_FALSE(fetch());
  serve(
      {200, {}, signedDocument(test_.propertyLists.serialize(Array{1}), test_.propertyLists), std::nullopt});
  EXPECT_FALSE(fetch());
}

TEST_F(StorebagFetcherTest, SelectsTheSectionOfTheEnvironment) {
  const Dictionary development{{"dashboard", Dictionary()}};
  serveBag(Dictionary{{"version", "2"}, {"release", section_}, {"development", development}});
  EXPECT_EQ(fetchSection(), section_);
  setEnvironment(1);
  EXPECT_EQ(fetchSection(), development);
  EXPECT_EQ(version_, String("2"));
}

TEST_F(StorebagFetcherTest, FailsWithoutASectionForTheEnvironment) {
  serveBag(bag_);
  setEnvironment(1);
  EXPECT_FALSE(fetchSection());
  EXPECT_TRUE(
      test_.sink.contains(LogLevel::error,
                          "fetchStorebagForEnvironmentAndClientType: Could not find storebag for client "
                          "type 5 with development environment"));
  setEnvironment(0);
  EXPECT_FALSE(fetchSection());
  EXPECT_TRUE(test_.sink.contains(LogLevel::error, "for client type 5 with (null) environment"));
}

TEST_F(StorebagFetcherTest, FailsInTheSeedEnvironmentWithNeitherASeedNorAReleaseSection) {
  serveBag(Dictionary{{"version", "2"}, {"development", section_}});
  setEnvironment(3);
  EXPECT_FALSE(fetchSection());
  EXPECT_EQ(
      test_.sink.count(LogLevel::error,
                       "fetchStorebagForEnvironmentAndClientType: Seed section is missing in the storebag."),
      1U);
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::error,
      "fetchStorebagForEnvironmentAndClientType: Could not find storebag for client type 5 with seed environment"));
}

TEST_F(StorebagFetcherTest, PrefersASeedSectionToTheReleaseOne) {
  const Dictionary seed{{"qdx", Dictionary()}};
  serveBag(Dictionary{{"version", "2"}, {"release", section_}, {"seed", seed}});
  setEnvironment(3);
  EXPECT_EQ(fetchSection(), seed);
}

TEST_F(StorebagFetcherTest, FailsWhenASectionIsNoDictionary) {
  serveBag(Dictionary{{"version", "2"}, {"release", "text"}});
  EXPECT_FALSE(fetchSection());
}

TEST_F(StorebagFetcherTest, FailsForABagWithoutAVersion) {
  serveBag(Dictionary{{"release", section_}});
  EXPECT_FALSE(fetchSection());
  EXPECT_FALSE(version_);
  serveBag(Dictionary{{"release", section_}, {"version", 5}});
  EXPECT_FALSE(fetchSection());
}

TEST_F(StorebagFetcherTest, TheRefreshCycleOverridesTheMaximumAgeUpToADay) {
  Dictionary bag = bag_;
  bag.set("refresh_cycle", 100000);
  serveBag(bag, {{"Cache-Control", "max-age=5"}});
  EXPECT_TRUE(fetchSection());
  EXPECT_EQ(maxAge_, 86400);
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::normal, "fetchStorebagForEnvironmentAndClientType: Store bag override MaxAge=86400"));
  bag.set("refresh_cycle", 60);
  serveBag(bag);
  EXPECT_TRUE(fetchSection());
  EXPECT_EQ(maxAge_, 60);
}

TEST_F(StorebagFetcherTest, LogsTypeZeroAndFetchesNothingForIt) {
  EXPECT_FALSE(fetchSection(0));
  EXPECT_TRUE(test_.sink.contains(
      LogLevel::error,
      "fetchStorebagForEnvironmentAndClientType: Could not find storebag name for client type 0"));
  EXPECT_EQ(test_.urlSessions.requestCount(), 0U);
}

TEST_F(StorebagFetcherTest, GoesOnWithoutANameForOtherTypesThatHaveNone) {
  serveBag(bag_);
  EXPECT_EQ(fetchSection(3), section_);
  EXPECT_EQ(test_.urlSessions.lastRequest().url, std::string(kURL) + "/(null)?version=8.0");
}

TEST_F(StorebagFetcherTest, TheShutDownEndsADownloadUnderWayAndLetsNoOtherBegin) {
  std::optional<Dictionary> fetched = bag_;
  std::jthread fetching([&] { fetched = fetch(); });
  ASSERT_TRUE(test_.urlSessions.waitForRequests(1));
  test_.urlSessions.cancelAwaited();
  fetching.join();
  EXPECT_FALSE(fetched);
  serveBag(bag_);
  EXPECT_FALSE(fetch());
  EXPECT_EQ(test_.urlSessions.figures().completed, 0U);
}

// The window tells the address, and lines at the default level do.
TEST_F(StorebagFetcherTest, TellsNoPasswordOfItsServer) {
  test_.userDefaults.put(kKYTReportingDefaultsDomain, "kytreporting_storebag_url",
                         String("https://name:secret@bags.example.org/bags"));
  const auto serves = [this](Reply reply) {
    serve(std::move(reply));
    const auto fetched = fetcher_.fetchStorebagWithName(String("torvel"), std::nullopt);
    EXPECT_EQ(fetched.address, "https://bags.example.org/bags/torvel?version=8.0");
  };
  serves({200, {}, signedBag(bag_, test_.propertyLists), std::nullopt});
  EXPECT_EQ(test_.urlSessions.lastRequest().url,
            "https://name:secret@bags.example.org/bags/torvel?version=8.0");
  serves({404, {}, "", std::nullopt});
  serves({0, {}, "", Error{kKYTURLErrorDomain, 6, "no such host"}});
  EXPECT_EQ(test_.sink.count(LogLevel::normal, "secret"), 0U);
  EXPECT_TRUE(test_.sink.contains(LogLevel::normal, "lookup server https://bags.example.org/bags/torvel"));
}

// Each failure says its cause at the default level.
class StorebagFailures : public StorebagFetcherTest {
 protected:
  void expectReason(const std::string& reason) {
    test_.sink.clear();
    EXPECT_FALSE(fetchSection());
    EXPECT_EQ(test_.sink.count(LogLevel::normal, reason), 1U) << reason;
  }
  void serveDocument(const Dictionary& document) {
    serve({200, {}, test_.propertyLists.serialize(document), std::nullopt});
  }
};

TEST_F(StorebagFailures, NameTheStatusOfAnErrorPage) {
  for (const int status : {404, 503, 304}) {
    serve({status, {}, "<html>not here</html>", std::nullopt});
    expectReason(std::string("fetchStorebagWithName: ") + kURL + "/torvel?version=8.0 answered with status " +
                 std::to_string(status));
    EXPECT_TRUE(test_.sink.contains(LogLevel::error, "fetchStorebagWithName: Signature is missing"));
  }
  serve({200, {}, "<html>not here</html>", std::nullopt});
  test_.sink.clear();
  EXPECT_FALSE(fetchSection());
  EXPECT_EQ(test_.sink.count("status"), 0U);
  serve({503, {}, signedBag(bag_, test_.propertyLists), std::nullopt});
  EXPECT_TRUE(fetchSection());
  EXPECT_EQ(test_.sink.count("status"), 0U);
}

TEST_F(StorebagFailures, NameAMissingKey) {
  serveBag(bag_);
  test_.clientBundle.removeResource("publicKey", "der");
  expectReason("fetchStorebagWithName: The bundle has no publicKey.der that could be read");
}

TEST_F(StorebagFailures, NameAKeyOfAnotherForm) {
  serveBag(bag_);
  test_.clientBundle.setResource("publicKey", "der", Data("-----BEGIN PUBLIC KEY-----\n"));
  expectReason("fetchStorebagWithName: The bundle's publicKey.der is PEM, not DER");
  test_.clientBundle.setResource("publicKey", "der", Data("no key"));
  expectReason("fetchStorebagWithName: The bundle's publicKey.der is no RSA public key in DER");
}

TEST_F(StorebagFailures, NameWhatIsNoBase64) {
  serveDocument(Dictionary{{"signature", "A"}, {"bag", "AAAA"}});
  expectReason("fetchStorebagWithName: The storebag's \"signature\" is no base64");
  serveDocument(Dictionary{{"signature", "AAAA"}, {"bag", "A"}});
  expectReason("fetchStorebagWithName: The storebag's \"bag\" is no base64");
  serveDocument(Dictionary{{"signature", "AAAA"}});
  expectReason("fetchStorebagWithName: The storebag's \"bag\" is missing or no text");
}

TEST_F(StorebagFailures, NameSignedBytesThatAreNoBag) {
  serve({200, {}, signedDocument("no property list", test_.propertyLists), std::nullopt});
  expectReason("fetchStorebagWithName: What the storebag's signature covers is no property list: ");
  serve(
      {200, {}, signedDocument(test_.propertyLists.serialize(Array{1}), test_.propertyLists), std::nullopt});
  expectReason("fetchStorebagWithName: What the storebag's signature covers is no dictionary");
}

TEST_F(StorebagFailures, NameAMissingVersion) {
  serveBag(Dictionary{{"release", section_}});
  expectReason(
      "fetchStorebagForEnvironmentAndClientType: The storebag for client type 5 has no text \"version\"");
}

TEST_F(StorebagFetcherTest, TakesAKeyThatWasInstalledLater) {
  serveBag(bag_);
  test_.clientBundle.removeResource("publicKey", "der");
  EXPECT_FALSE(fetch());
  test_.clientBundle.setResource("publicKey", "der", testPublicKey());
  EXPECT_EQ(fetch(), bag_);
}

TEST_F(StorebagFetcherTest, TakesABagThatEitherKeyVerifies) {
  serveBag(bag_);
  test_.clientBundle.setResource("publicKey", "der", otherPublicKey());
  EXPECT_FALSE(fetch());
  test_.clientBundle.setResource("publicKey2", "der", testPublicKey());
  EXPECT_EQ(fetch(), bag_);
  test_.clientBundle.setResource("publicKey", "der", testPublicKey());
  test_.clientBundle.setResource("publicKey2", "der", otherPublicKey());
  EXPECT_EQ(fetch(), bag_);
  test_.clientBundle.setResource("publicKey2", "der", Data("no key"));
  EXPECT_EQ(fetch(), bag_);
  test_.clientBundle.setResource("publicKey2", "der", testPublicKey());
  test_.clientBundle.removeResource("publicKey", "der");
  EXPECT_EQ(fetch(), bag_);
  test_.clientBundle.setResource("publicKey", "der", otherPublicKey());
  test_.clientBundle.setResource("publicKey2", "der", otherPublicKey());
  test_.sink.clear();
  EXPECT_FALSE(fetch());
  EXPECT_EQ(test_.sink.count(LogLevel::error, "Signature can not be verified"), 1U) << "once for both";
}

}  // namespace
}  // namespace kyt
