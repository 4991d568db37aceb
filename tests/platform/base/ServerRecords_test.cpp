#include "platform/base/ServerRecords.h"

#include <gtest/gtest.h>

namespace kyt {
namespace {

TEST(ServerRecords, TellTheLastAnswerAndTheLastErrorOfEachServer) {
  ServerRecords records;
  records.answered("https://a.example.org:8443/events?x=1", 503, 100);
  records.answered("https://a.example.org:8443/other", 200, 110);
  records.failed("http://b.example.org/", "Could not resolve host", 120);
  const std::vector<ServerRecord> all = records.all();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].address, "http://b.example.org");
  EXPECT_EQ(all[0].answers, 0U);
  EXPECT_EQ(all[0].lastError, "Could not resolve host");
  EXPECT_EQ(all[1].address, "https://a.example.org:8443");
  EXPECT_EQ(all[1].answers, 2U);
  EXPECT_EQ(all[1].lastStatus, 200);
  EXPECT_EQ(all[1].lastAnswer, 110);
  EXPECT_EQ(all[1].errors, 1U);
  EXPECT_EQ(all[1].lastError, "status 503");
  EXPECT_EQ(all[1].lastErrorAt, 100);
}

TEST(ServerRecords, ShowNoNameAndPasswordOfAnAddress) {
  ServerRecords records;
  records.answered("https://name:secret@a.example.org/x", 200, 1);
  EXPECT_EQ(records.all()[0].address, "https://a.example.org");
}

TEST(ServerRecords, AreBoundedAndForgetTheServerHeardOfLongestAgo) {
  ServerRecords records;
  for (int i = 0; i < 3 * static_cast<int>(ServerRecords::kMostServers); ++i)
    records.answered("https://s" + std::to_string(i) + ".example.org/", 200, 1000 + i);
  const std::vector<ServerRecord> all = records.all();
  ASSERT_EQ(all.size(), ServerRecords::kMostServers);
  for (const ServerRecord& record : all) EXPECT_GE(record.lastAnswer, 1128) << record.address;
}

}  // namespace
}  // namespace kyt
