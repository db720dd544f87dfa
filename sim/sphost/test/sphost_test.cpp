// The primary host program against a node played by the test: STATE, the
// record, the bdSeq and seq checks, commands from stdin, the exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "remoteagent/proto/proto.hpp"
#include "sim/sphost/host.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace proto = remoteagent::proto;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& f) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Starts a program with its stdin on a pipe (the returned write end) and its
// output in `log`.
std::pair<pid_t, int> spawnWithInput(const std::vector<std::string>& argv, const fs::path& log) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out);
  return {pid, in[1]};
}

std::string payload(std::uint64_t seq, std::optional<std::uint64_t> bdSeq, std::uint32_t type = proto::UInt64) {
  sphost::spb::Payload p;
  p.set_timestamp(1);
  p.set_seq(seq);
  if (bdSeq) {
    auto* m = p.add_metrics();
    m->set_name("bdSeq");
    m->set_datatype(type);
    m->set_long_value(*bdSeq);
  }
  std::string bytes;
  p.SerializeToString(&bytes);
  return bytes;
}

}  // namespace

TEST(SpHost, ProgramRecordsChecksAndCommands) {
  seam::testing::TempRoot root;
  internal::testing::Broker broker({root.dir() / "broker"});
  std::string server = "tcp://" + broker.addr();
  fs::path log = root.dir() / "sphost.out";
  auto [pid, input] = spawnWithInput({(seam::testing::binDir() / "sphost").string(), "--server", server}, log);
  ASSERT_TRUE(eventually([&] { return slurp(log).find("READY\n") != std::string::npos; })) << slurp(log);

  // The retained STATE says online (a host on the STATE "group" sees it).
  sphost::Host watcher({server, "", "", "", "STATE", "x", "watcher"});
  auto state = watcher.next("VYRHostApplication", 30s);
  ASSERT_TRUE(state);

  // The node, played here: a birth, data typed unlike the birth, data with
  // a gap, a death with another bdSeq.
  sphost::Host node({server, "", "", "", "VYR_0.1", "x", "node"});
  const std::string base = "spBv1.0/VYR_0.1/";
  node.publish(base + "NBIRTH/node-9", payload(0, 3));
  node.publish(base + "NDATA/node-9", payload(1, 3, proto::Int64));
  node.publish(base + "NDATA/node-9", payload(3, std::nullopt));
  node.publish(base + "NDEATH/node-9", payload(0, 4));
  ASSERT_TRUE(eventually([&] { return slurp(log).find("NDEATH node-9") != std::string::npos; })) << slurp(log);
  auto out = slurp(log);
  EXPECT_NE(out.find("NBIRTH node-9 seq=0 bdSeq=3 metrics=bdSeq\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FAULT node-9: NDATA bdSeq of datatype 4 after NBIRTH datatype 8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FAULT node-9: NDATA seq 3 where 2 was due\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FAULT node-9: NDEATH bdSeq 4 after NBIRTH bdSeq 3\n"), std::string::npos) << out;

  // Commands on stdin: a Rebirth reaches the node; a bad line is refused.
  std::string lines = "rebirth node-9\nbogus\n";
  ASSERT_EQ(write(input, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  auto cmd = node.next("NCMD", 30s);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->topic, base + "NCMD/node-9");
  EXPECT_EQ(cmd->metricNames(), std::vector<std::string>{"Node Control/Rebirth"});
  EXPECT_TRUE(cmd->payload.metrics(0).boolean_value());
  ASSERT_TRUE(eventually([&] { return slurp(log).find("ERROR unknown command: bogus\n") != std::string::npos; }));

  // End of input: the count of faults, and a failing status.
  close(input);
  EXPECT_EQ(internal::testing::WaitExitFor(pid, 30), 1);
  EXPECT_NE(slurp(log).find("faults 3\n"), std::string::npos) << slurp(log);
}
