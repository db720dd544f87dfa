// The AWS provider, the documents and the small pieces that need no broker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/connections/aws/limits.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

// The hooks are plain calls on a provider that was never connected, so expected values are exact
// strings.
TEST(Provider, Hooks) {
  aws::provider p;
  EXPECT_EQ(p.CmdResponse("ok", 200), R"({"data":"ok"})");
  // 1100 characters is over the accepted response length, so the whole text is replaced. The
  // replacement is itself JSON text held in a string, hence the escaped quotes, and it repeats the
  // 500 passed in.
  const std::string big(1100, 'x');
  EXPECT_EQ(p.CmdResponse(big, 500),
            R"({"data":"{ \"statusCode\": 500, \"message\": \"response length is too long\" }"})");
  EXPECT_EQ(p.ConnectionStateStr(1, 1), "1,1");
  EXPECT_EQ(p.GetCompleteDesiredKey(), "state.desired");
  EXPECT_EQ(p.GetInstallationReportedKey(), "state.reported.installations");
  EXPECT_EQ(p.GetPartialDesired(R"({"state":{"a":1},"version":3})"), R"({"a":1})");
  // A document without "state" gives an empty string, not "null" or "{}".
  EXPECT_EQ(p.GetPartialDesired(R"({"version":3})"), "");
  EXPECT_TRUE(p.IsReportSuccess(0));
  EXPECT_FALSE(p.IsReportSuccess(1));
  EXPECT_EQ(p.MessageErrStr(7), "7");
  // Only a document carrying "dbOnchangeType" is unwrapped to its "data"; other JSON, and text
  // that is not JSON at all, comes back unchanged.
  EXPECT_EQ(p.ReportedFilter(R"({"dbOnchangeType":"x","data":{"a":1}})"), R"({"a":1})");
  EXPECT_EQ(p.ReportedFilter(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(p.ReportedFilter("not json"), "not json");
  EXPECT_TRUE(p.Start());
}

TEST(Documents, JobExecution) {
  auto e = aws::ParseJobExecution(R"({"execution":{"jobId":"j-1","executionNumber":2,"versionNumber":5,
      "jobDocument":{"name":"zentrel-software-upgrade-check","payload":{"k":"v"}}}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->jobID, "j-1");
  EXPECT_EQ(e->name, "zentrel-software-upgrade-check");
  EXPECT_EQ(e->payload, R"({"k":"v"})");
  EXPECT_EQ(e->executionNumber, 2);
  EXPECT_EQ(e->versionNumber, 5);
  // An object payload above comes back as JSON text, while a string payload comes back without its
  // quotes. The two numbers may be absent.
  e = aws::ParseJobExecution(R"({"execution":{"jobId":"j","jobDocument":{"name":"n","payload":"plain"}}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, "plain");
  for (const char* none : {R"({"timestamp":1})", "[]", "junk", ""}) EXPECT_FALSE(aws::ParseJobExecution(none)) << none;

  // The comparison is of whole strings, so the order of the keys counts too. Of the arguments, 2
  // is the execution number and 5 the expected version.
  EXPECT_EQ(aws::JobUpdateDocument(R"({"data":"ok"})", 2, 5),
            R"({"status":"SUCCEEDED","statusDetails":{"data":"ok"},"expectedVersion":5,"executionNumber":2,)"
            R"("includeJobExecutionState":false,"includeJobDocument":false,"stepTimeoutInMinutes":1})");
  EXPECT_EQ(aws::JobUpdateDocument("not json", 1, 1).find(R"("statusDetails":null)") != std::string::npos, true);
}

TEST(Documents, ShadowUpdateAndBounds) {
  auto d = aws::ShadowUpdateDocument(R"({"b":1,"a":{"x":true}})");
  ASSERT_TRUE(d);
  // The keys come out sorted, "a" before "b", and the same state stands under both desired and
  // reported.
  EXPECT_EQ(*d, R"({"state":{"desired":{"a":{"x":true},"b":1},"reported":{"a":{"x":true},"b":1}}})");
  EXPECT_FALSE(aws::ShadowUpdateDocument("{"));
  // The 200 nested arrays are closed properly, so only their depth can get them refused.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(aws::ParseBounded(deep));
  EXPECT_FALSE(aws::ParseBounded(std::string(aws::kMaxPayload + 1, ' ')));
  EXPECT_TRUE(aws::ParseBounded("[[[1]]]"));
}

// "+" stands for exactly one level and "#" for all that remain, while "$next" is an ordinary level
// matched literally.
TEST(Documents, TopicMatches) {
  const struct {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"$aws/things/t/jobs/+/update/accepted", "$aws/things/t/jobs/j1/update/accepted", true},
      {"$aws/things/t/jobs/+/update/accepted", "$aws/things/t/jobs/j1/update/rejected", false},
      {"$aws/things/t/jobs/$next/get/+", "$aws/things/t/jobs/$next/get/accepted", true},
      {"$aws/things/t/shadow/get/accepted", "$aws/things/t/shadow/get/accepted", true},
      {"$aws/things/t/shadow/get/accepted", "$aws/things/t/shadow/get", false},
      {"a/#", "a/b/c", true},
      {"a/+", "a/b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(aws::TopicMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
}

TEST(JobMemory, KeepsTheLastHundredAcrossRestarts) {
  seam::testing::TempRoot root;
  auto path = (root.dir() / "jobs.json").string();
  {
    // The inner scope destroys this object before the second one is made, so the later answers can
    // only come from the file.
    aws::JobMemory m(path);
    for (int i = 0; i < 105; ++i) m.Remember("job-" + std::to_string(i), 1, "r" + std::to_string(i));
    EXPECT_EQ(m.Find("job-104", 1), "r104");
  }
  aws::JobMemory again(path);
  EXPECT_EQ(again.Find("job-104", 1), "r104");
  // Of ids 0 to 104 the last hundred are 5 to 104: job-5 is the oldest kept and job-4 the newest
  // dropped.
  EXPECT_EQ(again.Find("job-5", 1), "r5");
  EXPECT_FALSE(again.Find("job-4", 1));
  // The execution number is part of the key, so another execution of a known job is not found.
  EXPECT_FALSE(again.Find("job-104", 2));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Entries of the wrong shape, here a numeric id and a bare string, are skipped without losing
  // the good one.
  EXPECT_TRUE(aws::JobMemory::Parse(R"([{"jobId":1},"x",{"jobId":"a","executionNumber":1,"response":"r"}])").size() ==
              1);
}

TEST(DefaultRootCA, WrittenOnceThenUsedAsItIs) {
  seam::testing::TempRoot root;
  // The setting is global and has to point into the temporary root before DefaultRootCA works out
  // its path.
  util::GetCloudSetting().ConfigFolderPath = root.at("/var/zentrel/data/vyrclient");
  auto path = aws::DefaultRootCA();
  ASSERT_FALSE(path.empty());
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 1189u);
  EXPECT_EQ((*text)[0], '\n');
  EXPECT_NE(text->find("-----BEGIN CERTIFICATE-----\nMIIDQTCCAimgAwIBAgITBmyfz5m/jAo54vB4ikPmljZbyjANBgkqhkiG9w0BAQsF"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The temporary stream truncates, writes and closes within this statement, so the next call
  // finds "mine" on disk and must leave it.
  std::ofstream(path) << "mine";
  EXPECT_EQ(aws::DefaultRootCA(), path);
  EXPECT_EQ(base::readFile(path).value(), "mine");
}

}  // namespace
