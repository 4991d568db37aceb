// What left in the last day, added up.
#include "platform/objects/DepartureTable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kyt {
namespace {

constexpr double kHour = 3600, kNow = 500000 * kHour + 10;

Departure departure(const std::string& client, uint64_t events = 5, bool isAnswered = true) {
  Departure made;
  made.program.user = 1000;
  made.program.clientType = 7;
  made.program.clientName = client;
  made.program.service = "service";
  made.server = "https://posts.example.org";
  made.events = events;
  made.bytes = 100 * events;
  made.isAnswered = isAnswered;
  return made;
}

TEST(DepartureTable, AddsUpByHourProgramServerAndKind) {
  DepartureTable table(kNow - kHour);
  table.add(departure("a"), kNow);
  table.add(departure("a", 2, false), kNow + 1);
  table.add(departure("a"), kNow + kHour);
  table.add(departure("b"), kNow);
  Departure file = departure("a", 0);
  file.kind = DepartureKind::file;
  file.bytes = 7;
  table.add(file, kNow);
  ASSERT_EQ(table.rows().size(), 4U);
  const auto& [key, sum] = *table.rows().begin();
  EXPECT_EQ(key.hour, 500000);
  EXPECT_EQ(key.program.clientName, "a");
  EXPECT_EQ(sum.posts, 2U);
  EXPECT_EQ(sum.events, 7U);
  EXPECT_EQ(sum.bytes, 700U);
  EXPECT_EQ(sum.unanswered, 1U);
  EXPECT_EQ(sum.last, kNow + 1);
}

TEST(DepartureTable, ForgetsWhatIsOlderThanADay) {
  DepartureTable table;
  table.add(departure("a"), kNow);
  table.dropOld(kNow + 24 * kHour);
  EXPECT_EQ(table.rows().size(), 1U) << "of the hour that began a day ago";
  table.add(departure("b"), kNow + 25 * kHour);
  ASSERT_EQ(table.rows().size(), 1U);
  EXPECT_EQ(table.rows().begin()->first.program.clientName, "b");
}

TEST(DepartureTable, DoesNotGrowWithTheNamesThatProgramsMakeUp) {
  DepartureTable table;
  constexpr uint32_t kUsers = 6;
  constexpr size_t kEach = DepartureTable::kMostRowsOfUser + 100;
  for (uint32_t user = 0; user < kUsers; ++user)
    for (size_t i = 0; i < kEach; ++i) {
      Departure made = departure(std::to_string(i) + std::string(10000, 'x'), 1);
      made.program.user = user;
      table.add(made, kNow);
    }
  std::map<uint32_t, uint64_t> further;
  uint64_t events = 0;
  for (const auto& [key, sum] : table.rows()) {
    events += sum.events;
    EXPECT_LE(key.program.clientName.size(), DepartureTable::kMostNameBytes);
    if (key.program.clientType == DepartureTable::kManyPrograms) further[key.program.user] = sum.events;
  }
  EXPECT_LE(table.rows().size(), DepartureTable::kMostRows + 1);
  EXPECT_EQ(events, kUsers * kEach) << "none is left out";
  EXPECT_EQ(further[0], 100U) << "what one user makes up is his own";
  EXPECT_GT(further[DepartureTable::kManyUsers], 0U);
}

TEST(DepartureTable, KeepsAnotherUsersProgramsApartWhereOneMakesUpNames) {
  DepartureTable table;
  for (size_t i = 0; i < 10 * DepartureTable::kMostRows; ++i) table.add(departure(std::to_string(i)), kNow);
  Departure other = departure("other");
  other.program.user = 1001;
  table.add(other, kNow);
  const DepartureTable::Key key{500000, other.program, other.server, DepartureKind::events};
  EXPECT_TRUE(table.rows().contains(key));
}

TEST(DepartureTable, CutsNoCharacterInTwo) {
  DepartureTable table;
  table.add(departure(std::string(DepartureTable::kMostNameBytes - 1, 'x') + "\xC3\xA4"), kNow);
  EXPECT_EQ(table.rows().begin()->first.program.clientName,
            std::string(DepartureTable::kMostNameBytes - 1, 'x'));
}

TEST(DepartureTable, CutsNoCharacterInTwoOfWhatItReads) {
  DepartureTable table;
  table.add(departure("a"), kNow);
  Dictionary object = table.object(), row = *(*object.array("rows"))[0].dictionary();
  row.set("clientName", std::string(DepartureTable::kMostNameBytes - 1, 'x') + "\xC3\xA4");
  object.set("rows", Array{row});
  EXPECT_EQ(DepartureTable::of(Value(object)).rows().begin()->first.program.clientName,
            std::string(DepartureTable::kMostNameBytes - 1, 'x'));
}

TEST(DepartureTable, ReadsBackWhatItWrites) {
  DepartureTable table(kNow - 5);
  table.add(departure("a", 3, false), kNow);
  Departure log = departure("b");
  log.kind = DepartureKind::logData;
  table.add(log, kNow + kHour);
  const DepartureTable again = DepartureTable::of(Value(table.object()));
  EXPECT_EQ(again.since(), kNow - 5);
  EXPECT_EQ(Value(again.object()), Value(table.object()));
}

TEST(DepartureTable, TakesOfOtherObjectsWhatHasItsForm) {
  EXPECT_TRUE(DepartureTable::of(Value("text")).rows().empty());
  EXPECT_TRUE(DepartureTable::of(Value(Dictionary{{"format", 2}, {"since", 5}})).rows().empty());
  EXPECT_EQ(DepartureTable::of(Value(Dictionary{{"format", 2}, {"since", 5}})).since(), 0);
  Dictionary object = DepartureTable(5).object();
  object.set("rows", Array{1, Dictionary{{"kind", "none"}},
                           Dictionary{{"kind", "file"}, {"posts", -4}, {"hour", "x"}, {"last", 1e300}}});
  const DepartureTable read = DepartureTable::of(Value(object));
  ASSERT_EQ(read.rows().size(), 1U);
  EXPECT_EQ(read.rows().begin()->second.posts, 0U);
  EXPECT_EQ(read.rows().begin()->second.last, 0);
}

TEST(Departures, NameTheServerOfAnAddress) {
  EXPECT_EQ(serverOf("https://posts.example.org:8443/events?a=b"), "https://posts.example.org:8443");
  EXPECT_EQ(serverOf("https://posts.example.org"), "https://posts.example.org");
  EXPECT_EQ(serverOf("https://posts.example.org?x"), "https://posts.example.org");
  EXPECT_EQ(serverOf("https://name:secret@posts.example.org:8443/events?a@b"),
            "https://posts.example.org:8443");
  EXPECT_EQ(serverOf("none"), "none");
  EXPECT_EQ(withoutPassword("https://name:se@cret@posts.example.org:8443/events?a@b"),
            "https://posts.example.org:8443/events?a@b");
  for (const char* plain : {"https://posts.example.org/a@b", "https://posts.example.org", "na@me", ""})
    EXPECT_EQ(withoutPassword(plain), plain);
}

}  // namespace
}  // namespace kyt
