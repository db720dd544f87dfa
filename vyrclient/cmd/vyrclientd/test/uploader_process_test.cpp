// The message uploader in the running daemon: zne-sim and vyrclientd as
// processes under a private root with scaled time, a connection double
// "vyr-1" on the daemon's socket, groups put over the daemon's HTTP API,
// values published by dxctl; after SIGTERM a restarted daemon sends again
// from its group files.
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "sim/platform/testing.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

using namespace vyrtest;

namespace {

std::expected<httpc::Response, httpc::Error> putGroups(const std::string& body) {
  const auto& s = util::GetCloudSetting();
  httpc::Options o;
  o.unixSocket = s.UnixSock;
  o.timeout = std::chrono::seconds(30);
  return httpc::request("PUT", "http://unix" + s.PluginAPIPrefix + "/messages",
                        {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}}, body, o);
}

}  // namespace

// A private root with the platform stand-in, the token taken from the environment.
class VyrclientdUploader : public ::testing::Test {
 protected:
  struct Token {
    explicit Token(const seam::testing::TempRoot& root) {
      root.mkdirs("/tmp/x");
      setenv("IOTEDGE_MODULEID", "vyrclient", 1);
      setenv("SECRET_ACCESS_KEY", "t", 1);
    }
  };
  seam::testing::TempRoot root;
  Token token{root};
  sim::testing::Platform platform;
  void SetUp() override { platform.setToken("vyrclient", "t"); }
};

TEST_F(VyrclientdUploader, SendsBusValuesAndAgainAfterRestart) {
  auto daemon = std::make_unique<Proc>(root, std::vector<std::string>{"daemon"});
  ASSERT_TRUE(daemon->waitForOutput("all started")) << daemon->out() << daemon->err();
  auto conn = std::make_unique<remote::testing::ConnectionDouble>("vyr-1");
  ASSERT_TRUE(conn->Connect());
  auto put = putGroups(R"([{"outputTopic":"plant/1","enable":true,"samplingMode":"allValues",
      "properties":[{"key":"site","value":"north"}],"tags":{"p":{"s":["t"]}},"sendOutThreshold":{"mode":"immediately"}}])");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;

  auto check = [](const std::optional<ipc::MessageData>& m) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m->messageid(), 100000000000000001LL);
    EXPECT_EQ(m->topic(), "plant/1");
    ASSERT_EQ(m->properties_size(), 1);
    EXPECT_EQ(m->properties(0).key(), "site");
    auto j = nlohmann::json::parse(m->data());
    auto v = j["tags"]["p"]["s"]["t"]["values"][0]["value"];  // dxctl counts up from 7
    EXPECT_TRUE(v.is_number_integer() && v.get<int>() >= 7) << m->data();
  };
  {
    Publisher pub("p/s/t", "7");
    check(conn->NextMessage(std::chrono::seconds(30)));
  }

  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(), 0) << daemon->err();
  conn.reset();
  daemon = std::make_unique<Proc>(root, std::vector<std::string>{"daemon"});
  ASSERT_TRUE(daemon->waitForOutput("all started")) << daemon->out() << daemon->err();
  conn = std::make_unique<remote::testing::ConnectionDouble>("vyr-1");
  ASSERT_TRUE(conn->Connect());
  {
    Publisher pub("p/s/t", "7");
    check(conn->NextMessage(std::chrono::seconds(30)));
  }
  conn.reset();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// The bus restarted under a running daemon (its folder removed and made
// again by a new publisher): the group's subscription follows it, and values
// published on the new bus reach the connection without a daemon restart.
TEST_F(VyrclientdUploader, SendsValuesOfARestartedBus) {
  Proc daemon(root, std::vector<std::string>{"daemon"});
  ASSERT_TRUE(daemon.waitForOutput("all started")) << daemon.out() << daemon.err();
  remote::testing::ConnectionDouble conn("vyr-1");
  ASSERT_TRUE(conn.Connect());
  auto put = putGroups(R"([{"outputTopic":"plant/1","enable":true,"samplingMode":"allValues",
      "tags":{"p":{"s":["t"]}},"sendOutThreshold":{"mode":"immediately"}}])");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;

  auto valueOf = [](const std::optional<ipc::MessageData>& m) {
    if (!m) return -1;
    auto v = nlohmann::json::parse(m->data())["tags"]["p"]["s"]["t"]["values"][0]["value"];
    return v.is_number_integer() ? v.get<int>() : -1;
  };
  {
    Publisher pub("p/s/t", "7");
    ASSERT_GE(valueOf(conn.NextMessage(std::chrono::seconds(30))), 7);
  }
  std::filesystem::remove_all(root.at("/dev/shm/bv-dx"));
  Publisher pub("p/s/t", "100000");
  int v = -1;
  for (int i = 0; i < 2000 && v < 100000; ++i) {
    auto m = conn.NextMessage(std::chrono::seconds(30));
    if (!m) break;
    v = valueOf(m);
  }
  EXPECT_GE(v, 100000) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}
