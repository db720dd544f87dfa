// The plug-in "store": its routes, files, the older single file and the
// monitor record.
#include "zne-core/internal/base/fileio.hpp"
#include "vyrclient/plugin/store/test/fixture.hpp"

namespace store::testing {
namespace {

std::string confFile(const std::string& id) { return StoreFolder() + "/" + id + ".json"; }

// No connection is made here: settings are accepted and saved for an id that no client has
// registered. The header's id names the file, and the body's connectionID does not reach it.
TEST_F(StoreHub, PartialPutKeepsZeroValuesAndWritesTheFileInKeyOrder) {
  startHub();
  auto r = configure("aws-1", {{"enable", true}, {"targetDiskName", "sdcard"}, {"connectionID", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = r.json()["data"];
  // Fields left out of the PUT become zero values, not the defaults 10, 7200 and "oldest" that GET
  // gives for a connection without settings.
  EXPECT_EQ(data["desiredDiskCacheSizeMB"], 0);
  EXPECT_EQ(data["timeToLiveSec"], 0);
  EXPECT_EQ(data["dropBehavior"], "");
  ASSERT_EQ(data["disks"].size(), 2u);
  EXPECT_EQ(data["disks"][1]["name"], "sdcard");
  // The delay is optional, unlike the other numbers: left out of the PUT, it is missing from the
  // answer instead of being 0.
  EXPECT_FALSE(data.contains("sendDelayMillsecond"));

  auto file = base::readFile(confFile("aws-1"));
  ASSERT_TRUE(file);
  // The answer above lists two disks while the file holds null: the disk list is filled in for the
  // reply and not saved.
  EXPECT_EQ(*file,
            "{\n  \"enable\": true,\n  \"targetDiskName\": \"sdcard\",\n  \"desiredDiskCacheSizeMB\": 0,\n"
            "  \"timeToLiveSec\": 0,\n  \"dropBehavior\": \"\",\n  \"disks\": null\n}");
  EXPECT_EQ(std::filesystem::status(confFile("aws-1")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // The delay is kept when given.
  ASSERT_EQ(configure("aws-1", {{"enable", false}, {"sendDelayMillsecond", 250}}).status, 200);
  // ordered_json keeps the order of the file. Plain json would sort the keys, and the comparison
  // below would fail whatever the file holds.
  auto j = nlohmann::ordered_json::parse(*base::readFile(confFile("aws-1")));
  EXPECT_EQ(j["sendDelayMillsecond"], 250);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enable", "targetDiskName", "desiredDiskCacheSizeMB", "timeToLiveSec",
                                            "dropBehavior", "disks", "sendDelayMillsecond"}));

  // GET answers what is kept, with the current disks.
  auto g = call("GET", "", "aws-1");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.json()["data"]["sendDelayMillsecond"], 250);
  EXPECT_EQ(g.json()["data"]["disks"].size(), 2u);
}

TEST_F(StoreHub, GetWithoutStorerAnswersDefaultsAndBadInputIsRefused) {
  startHub();
  auto g = call("GET", "", "azure-2");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.json()["data"]["enable"], false);
  EXPECT_EQ(g.json()["data"]["desiredDiskCacheSizeMB"], 10);
  EXPECT_EQ(g.json()["data"]["timeToLiveSec"], 7200);
  EXPECT_EQ(g.json()["data"]["dropBehavior"], "oldest");
  EXPECT_EQ(g.json()["data"]["disks"].size(), 2u);

  struct Case {
    const char* id;
    bool ok;
  };
  // The accepted ids are groups of lower-case letters and digits joined by single dashes, or
  // digits alone: 12345 passes where 1a does not. The id becomes a file name in the store folder,
  // so ../x must not get through. For the empty id, call() sends no connectionid header at all.
  for (Case c : {Case{"test", true}, Case{"aws-1", true}, Case{"a-b2-c3", true}, Case{"12345", true},
                 Case{"Aws-1", false}, Case{"aws_1", false}, Case{"", false}, Case{"aws--1", false},
                 Case{"../x", false}, Case{"1a", false}, Case{"aws-", false}}) {
    auto r = call("GET", "", c.id);
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.id;
    } else {
      EXPECT_EQ(r.status, 400) << c.id;
      EXPECT_EQ(r.json()["error"]["message"], "invalid connectionID") << c.id;
      // The body is valid JSON, so the refusal comes from the id alone.
      EXPECT_EQ(call("PUT", "", c.id, "{}").status, 400) << c.id;
    }
  }
  auto bad = call("PUT", "", "aws-1", "{\"enable\":\"yes\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.json()["error"]["message"].get<std::string>().empty());
  EXPECT_EQ(call("PUT", "", "aws-1", "not json").status, 400);
  // Numbers whose byte, time or wait arithmetic would overflow.
  for (const char* body : {R"({"desiredDiskCacheSizeMB":99999999999999})", R"({"timeToLiveSec":99999999999})",
                           R"({"sendDelayMillsecond":99999999999999})", R"({"timeToLiveSec":18446744073709551615})"}) {
    // The limit counts 1000000 bytes to the MB, so 99999999999999 MB would be about 10^20 bytes,
    // past the signed 64-bit maximum of about 9.2 * 10^18. The last body, 2^64 - 1, does not even
    // fit a signed 64-bit number.
    auto r = call("PUT", "", "aws-1", body);
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
  }
  // Covers the successful GET of aws-1 in the loop as well: neither reading settings nor a refused
  // PUT may create the file.
  EXPECT_FALSE(std::filesystem::exists(confFile("aws-1")));
}

TEST_F(StoreHub, DisabledWithDiskRemovesTheDatabaseAndDeleteConnectionRemovesFiles) {
  startHub();
  auto& conn = connect("aws-3");
  ASSERT_EQ(configure("aws-3", {{"enable", true}, {"targetDiskName", "sdcard"}, {"desiredDiskCacheSizeMB", 10}}).status,
            200);
  ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dbPath("aws-3")); }));
  ASSERT_EQ(configure("aws-3", {{"enable", false}, {"targetDiskName", "sdcard"}}).status, 200);
  // Checked without waiting: by the time the PUT answers, the Storer must have let go of its
  // database and the file must be gone.
  EXPECT_FALSE(std::filesystem::exists(dbPath("aws-3")));
  EXPECT_TRUE(plugin()->GetMonitor().empty());

  ASSERT_EQ(configure("aws-3", {{"enable", true}, {"targetDiskName", "sdcard"}}).status, 200);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dbPath("aws-3")); }));
  // Deleting through the hub goes further than disabling: the settings file goes too, and the
  // plug-in forgets the id, so sortMonitorKeys is empty afterwards.
  ASSERT_TRUE(hub->DelPluginsOfConnection("aws-3"));
  EXPECT_FALSE(std::filesystem::exists(dbPath("aws-3")));
  EXPECT_FALSE(std::filesystem::exists(confFile("aws-3")));
  EXPECT_TRUE(plugin()->sortMonitorKeys().empty());
  EXPECT_TRUE(plugin()->DeleteConnection("aws-3"));  // only a warning now
}

TEST_F(StoreHub, MonitorRecordOfEnabledStorers) {
  startHub();
  (void)connect("mon-b");  // the connection stays registered for the test
  ASSERT_EQ(configure("mon-b", {{"enable", true}, {"targetDiskName", "sdcard"}, {"desiredDiskCacheSizeMB", 2}}).status,
            200);
  // Disabled, so mon-a must be absent from the monitor record, yet sortMonitorKeys at the end
  // still lists it.
  ASSERT_EQ(configure("mon-a", {{"enable", false}}).status, 200);
  // The PUT can answer before the Storer has registered with its connection, so the state is
  // polled until it reads "ready".
  ASSERT_TRUE(Eventually([&] {
    auto m = plugin()->GetMonitor();
    return m.size() == 1 && m[0].items(2).stringdata() == "ready";
  }));
  auto mon = plugin()->GetMonitor();
  ASSERT_EQ(mon.size(), 1u);
  const auto& r = mon[0];
  EXPECT_EQ(r.name(), "store");
  EXPECT_EQ(r.type(), "plugin");
  ASSERT_EQ(r.items_size(), 7);
  std::vector<std::string> names;
  for (const auto& i : r.items()) names.push_back(i.name());
  EXPECT_EQ(names, (std::vector<std::string>{"store id", "connection id", "connection state", "memory buffer size",
                                             "database count", "database size", "database head message time"}));
  EXPECT_EQ(r.items(0).intdata(), 1);
  EXPECT_EQ(r.items(1).stringdata(), "mon-b");
  EXPECT_EQ(r.items(2).stringdata(), "ready");
  EXPECT_EQ(r.items(3).description(), "0");
  // The description carries the configured limit in bytes, 2 MB as 2 * 1000000, while intdata is
  // the size in use. That is above 0 without a single message, because the tables alone take
  // pages.
  EXPECT_EQ(r.items(5).description(), "2000000");
  EXPECT_GT(r.items(5).intdata(), 0);
  // No row is stored, so the head time is a zero date. The day is padded to two columns, hence the
  // two spaces.
  EXPECT_EQ(r.items(6).stringdata(), "Jan  1 00:00:00");
  EXPECT_EQ(plugin()->sortMonitorKeys(), (std::vector<std::string>{"mon-a", "mon-b"}));
}

TEST_F(StoreHub, StartLoadsEveryFileOfTheStoreFolder) {
  // The walk goes into subfolders and does not insist on a .json ending: abc.json.bak gives the id
  // abc and sub/deep.json gives deep. The text file holds no settings and adds no id.
  std::filesystem::create_directories(StoreFolder() + "/sub");
  std::ofstream(StoreFolder() + "/abc.json.bak") << R"({"enable":false,"targetDiskName":"sdcard"})";
  std::ofstream(StoreFolder() + "/notes.txt") << "not json";
  std::ofstream(StoreFolder() + "/sub/deep.json") << R"({"enable":true,"targetDiskName":"sdcard"})";
  // What a kill during a save leaves: removed, never a connection.
  std::ofstream(StoreFolder() + "/tmp-vyr-1.json2718281828") << R"({"enable":false,"targetDiskName":"sdcard"})";
  startHub();
  EXPECT_EQ(plugin()->sortMonitorKeys(), (std::vector<std::string>{"abc", "deep"}));
  EXPECT_FALSE(std::filesystem::exists(StoreFolder() + "/tmp-vyr-1.json2718281828"));
  // The restart reads the folder again and must arrive at the same two ids, with none doubled or
  // lost.
  ASSERT_EQ(call("PUT", "/restart", "").status, 200);
  EXPECT_EQ(plugin()->sortMonitorKeys(), (std::vector<std::string>{"abc", "deep"}));
  // The test root outlives this hub, and a later start in the same process would load these files
  // as connections.
  for (auto f : {"/abc.json.bak", "/notes.txt"}) std::filesystem::remove(StoreFolder() + f);
  std::filesystem::remove_all(StoreFolder() + "/sub");
}

// A file's numbers are held to the PUT route's ranges: a value out of range
// takes its default, the others are kept.
TEST_F(StoreHub, FileValuesOutOfRangeTakeTheirDefaults) {
  struct Case {
    const char* id;
    const char* file;
    std::int64_t cacheMB, ttl;
    std::optional<std::int64_t> delay;
  };
  // An empty delay means that none is set. Zero is in range and stays, as the ttl of range-d
  // shows, while the -1 of range-c becomes 7200. 2147483647 is still accepted, but the delay of
  // 3000000000 lies above it and is dropped without touching its neighbours.
  const Case cases[] = {
      {"range-a", R"({"desiredDiskCacheSizeMB":-5,"timeToLiveSec":60})", 10, 60, {}},
      {"range-b", R"({"desiredDiskCacheSizeMB":9223372036854775807,"timeToLiveSec":9223372036854775807})", 10, 7200, {}},
      {"range-c", R"({"desiredDiskCacheSizeMB":5,"timeToLiveSec":-1,"sendDelayMillsecond":-3})", 5, 7200, {}},
      {"range-d", R"({"desiredDiskCacheSizeMB":2147483647,"timeToLiveSec":0,"sendDelayMillsecond":3000000000})",
       2147483647, 0, {}},
      {"range-e", R"({"desiredDiskCacheSizeMB":0,"timeToLiveSec":2147483647,"sendDelayMillsecond":250})", 0,
       2147483647, 250},
  };
  std::filesystem::create_directories(StoreFolder());
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // hub reads them at start.
  for (const auto& c : cases) std::ofstream(confFile(c.id)) << c.file;
  startHub();
  for (const auto& c : cases) {
    // The files name no "enable" and nothing is connected, yet each one must still yield a Storer
    // whose settings can be read.
    auto s = plugin()->storer(c.id);
    ASSERT_TRUE(s) << c.id;
    EXPECT_EQ(s->conf.DesiredDiskCacheSizeMB, c.cacheMB) << c.id;
    EXPECT_EQ(s->conf.TimeToLiveSec, c.ttl) << c.id;
    EXPECT_EQ(s->conf.SendDelayMill, c.delay) << c.id;
    auto got = call("GET", "", c.id).json()["data"];
    EXPECT_EQ(got["desiredDiskCacheSizeMB"], c.cacheMB) << c.id;
    EXPECT_EQ(got["timeToLiveSec"], c.ttl) << c.id;
  }
  for (const auto& c : cases) std::filesystem::remove(confFile(c.id));
}

TEST_F(StoreHub, OlderSingleFileIsSplitAndRemoved) {
  std::string old = util::GetCloudSetting().ConfigFolderPath + "/store.json";
  std::filesystem::create_directories(util::GetCloudSetting().ConfigFolderPath);
  // One complete entry, one whose id is a path, and one with few fields. The bad id must be
  // skipped without costing the entries around it.
  std::ofstream(old) << R"({"storers":[
    {"connectionID":"aws-9","enable":true,"targetDiskName":"sdcard","desiredDiskCacheSizeMB":5,
     "timeToLiveSec":60,"dropBehavior":"newest","disks":[],"sendDelayMillsecond":10},
    {"connectionID":"../../etc/evil","enable":true},
    {"connectionID":"azure-1","enable":false}]})";
  startHub();
  EXPECT_FALSE(std::filesystem::exists(old));
  auto f = base::readFile(confFile("aws-9"));
  ASSERT_TRUE(f);
  // Unlike a file written by PUT, the split file keeps connectionID as its first key and the disks
  // as the empty list it was given.
  EXPECT_EQ(*f,
            "{\n  \"connectionID\": \"aws-9\",\n  \"enable\": true,\n  \"targetDiskName\": \"sdcard\",\n"
            "  \"desiredDiskCacheSizeMB\": 5,\n  \"timeToLiveSec\": 60,\n  \"dropBehavior\": \"newest\",\n"
            "  \"disks\": [],\n  \"sendDelayMillsecond\": 10\n}");
  EXPECT_TRUE(std::filesystem::exists(confFile("azure-1")));
  EXPECT_FALSE(std::filesystem::exists(util::GetCloudSetting().ConfigFolderPath + "/etc/evil.json"));
  EXPECT_EQ(plugin()->sortMonitorKeys(), (std::vector<std::string>{"aws-9", "azure-1"}));
  // The older file is looked for when the hub starts, so the second half needs a new hub.
  stopHub();

  // An older file that does not decode is removed all the same.
  std::ofstream(old) << R"({"storers":{"x":1}})";
  startHub();
  EXPECT_FALSE(std::filesystem::exists(old));
  // Left from the first half of the test; removed so that a later start does not load them.
  for (auto id : {"aws-9", "azure-1"}) std::filesystem::remove(confFile(id));
}

}  // namespace
}  // namespace store::testing
