#include "outbox/PostVerdict.h"

#include <gtest/gtest.h>

namespace kyt {
namespace {

using std::chrono::seconds;

PostVerdict verdictOfStatus(int status, bool brokeOff = false) {
  const URLResponse response{status, {}};
  const Error error{kKYTURLErrorDomain, 18, "broke off"};
  return verdictOf(&response, brokeOff ? &error : nullptr);
}

std::optional<Duration> pauseOf(const char* text) {
  const URLResponse response{503, {{"retry-after", text}}};
  return retryAfter(&response, {784111777, 0});  // Sun, 06 Nov 1994 08:49:37 GMT
}

TEST(PostVerdict, SendsAgainWhatAnotherTimeMayHelp) {
  for (const int status : {408, 425, 429, 500, 502, 503, 504})
    EXPECT_EQ(verdictOfStatus(status), PostVerdict::sendAgain) << status;
  const Error error{kKYTURLErrorDomain, 7, "refused"};
  EXPECT_EQ(verdictOf(nullptr, &error), PostVerdict::sendAgain);
}

TEST(PostVerdict, TellsRefusalsFromTheOperatorsBrake) {
  for (const int status : {400, 401, 403, 404, 413, 499})
    EXPECT_EQ(verdictOfStatus(status), PostVerdict::refused) << status;
  for (const int status : {501, 505, 507, 599})
    EXPECT_EQ(verdictOfStatus(status), PostVerdict::braked) << status;
  EXPECT_EQ(verdictOfStatus(302), PostVerdict::redirected);
}

TEST(PostVerdict, GoesByTheStatusOfAReplyThatBrokeOff) {
  EXPECT_EQ(verdictOfStatus(404, true), PostVerdict::refused);
  EXPECT_EQ(verdictOfStatus(503, true), PostVerdict::sendAgain);
  EXPECT_EQ(verdictOfStatus(501, true), PostVerdict::braked);
  EXPECT_EQ(verdictOfStatus(200, true), PostVerdict::taken);
  EXPECT_EQ(verdictOfStatus(600, true), PostVerdict::taken);
  EXPECT_EQ(verdictOfStatus(0, true), PostVerdict::sendAgain);
}

TEST(PostVerdict, ReadsRetryAfterAsSecondsOrDate) {
  EXPECT_EQ(pauseOf("120"), seconds(120));
  EXPECT_EQ(pauseOf("0"), seconds(0));
  EXPECT_EQ(pauseOf("120, 240"), seconds(120)) << "of two lines the first";
  EXPECT_EQ(pauseOf("Sun, 06 Nov 1994 08:50:37 GMT"), seconds(60));
  EXPECT_EQ(pauseOf("Sun, 06 Nov 1994 08:00:00 GMT"), seconds(0));
}

TEST(PostVerdict, ReadsADateByTheServersClockWhereItSaysWhatThatShows) {
  const auto pauseBy = [](const char* date, int64_t now) {
    const URLResponse response{503, {{"Date", date}, {"Retry-After", "Sun, 06 Nov 1994 08:50:37 GMT"}}};
    return retryAfter(&response, {now, 0});
  };
  for (const int64_t now : {int64_t{0}, int64_t{100}, int64_t{784111777}, int64_t{4102444800}})
    EXPECT_EQ(pauseBy("Sun, 06 Nov 1994 08:49:37 GMT", now), seconds(60)) << now;
  EXPECT_EQ(pauseBy("yesterday", 784111777), seconds(60));
}

TEST(PostVerdict, WaitsForADayAtMost) {
  for (const char* text : {"31536000", "99999999999999999999999", "Mon, 06 Nov 1995 08:49:37 GMT"})
    EXPECT_EQ(pauseOf(text), seconds(86400)) << text;
}

TEST(PostVerdict, TakesNoNoticeOfANonsensicalRetryAfter) {
  for (const char* text : {"", "soon", "-5x", "-5", "-99999999999999999999999", "12 s",
                           "Sun, 99 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 CET"})
    EXPECT_EQ(pauseOf(text), std::nullopt) << text;
}

TEST(PostVerdict, TakesSchemeHostAndPortForTheServer) {
  EXPECT_EQ(serverOfLine("https://Events.Example.org/v1/events?x=1"), "https://events.example.org");
  EXPECT_EQ(serverOfLine("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080");
  EXPECT_EQ(serverOfLine("https://user:secret@events.example.org:444?q"), "https://events.example.org:444");
  EXPECT_EQ(serverOfLine("https://[2001:db8::1]:8443/"), "https://[2001:db8::1]:8443");
  EXPECT_EQ(serverOfLine(""), "");
}

}  // namespace
}  // namespace kyt
