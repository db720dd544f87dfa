#pragma once
// A Sparkplug B primary host application for tests and demos: publishes its
// retained STATE, records every node message of its group, checks what a
// host relies on (a node's NDEATH carries the bdSeq of its NBIRTH; `seq`
// starts at 0 with the NBIRTH and then runs without gaps, 255 -> 0), and
// sends node commands.
//
//   sphost::Host host({.server = "ssl://127.0.0.1:8883", .caFile = ..., .certFile = ..., .keyFile = ...});
//   host.state(true);
//   auto birth = host.next("NBIRTH");
//   host.ncmd("node-1", "Node Control/Rebirth", true, "task-1");
//   EXPECT_TRUE(host.faults().empty());
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "remoteagent/proto/proto.hpp"

namespace sphost {

namespace spb = remoteagent::proto::spb;

// One message seen on the group's topics.
struct Seen {
  std::string topic;
  spb::Payload payload;
  std::string kind() const;    // "NBIRTH", "NDATA", "NDEATH", "NCMD", ...
  std::string node() const;    // the edge node's id
  std::uint64_t bdSeq() const;  // the "bdSeq" metric, 0 without one
  std::vector<std::string> metricNames() const;
};

struct Options {
  std::string server;  // "ssl://host:port" or "tcp://host:port"
  std::string caFile, certFile, keyFile;  // PEM files (TLS only)
  std::string group = "VYR_0.1";
  std::string hostID = "VYRHostApplication";
  std::string clientID = "host";
};

class Host {
 public:
  // Connects and subscribes to the group; throws when the broker refuses.
  explicit Host(Options o);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The retained STATE {"online":..,"timestamp":..}.
  void state(bool online);
  void publish(const std::string& topic, const std::string& bytes, bool retained = false);
  void ncmdPayload(const std::string& node, const spb::Payload& p);
  // One boolean command metric with a "taskId" property.
  void ncmd(const std::string& node, const std::string& name, bool value, const std::string& taskID);

  // Called for every message after it is recorded (on the client's thread:
  // record or print, never wait there).
  void onMessage(std::function<void(const Seen&, const std::vector<std::string>& newFaults)> f);

  // Waits for the next message of a kind (others before it are skipped).
  std::optional<Seen> next(const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(60));
  // The first message of a kind at or after position `from`.
  std::optional<Seen> nextAt(std::size_t from, const std::string& kind);
  // Every node message kind from position `from` on, in order (the host's own
  // commands left out).
  std::vector<std::string> kindsSince(std::size_t from);
  // Every message from position `from` on, in order.
  std::vector<Seen> since(std::size_t from);
  // Skips everything seen so far; the position to pass to the calls above.
  std::size_t mark();
  // The datatype the node's last NBIRTH gave a metric name; none when the
  // birth did not announce it.
  std::optional<std::uint32_t> birthType(const std::string& node, const std::string& name);
  // Every broken expectation so far, one text each (an NDATA metric typed
  // unlike its birth is one).
  std::vector<std::string> faults();

 private:
  std::vector<std::string> check(const Seen& s);  // under mu_

  Options o_;
  std::mutex mu_;
  bool closing_ = false;  // under mu_: the destructor has taken the messages
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::size_t read_ = 0;
  struct NodeState {
    bool born = false;
    std::uint64_t bdSeq = 0;
    std::uint64_t nextSeq = 0;
    std::map<std::string, std::uint32_t> types;  // name -> datatype of the last NBIRTH
  };
  std::map<std::string, NodeState> nodes_;
  std::vector<std::string> faults_;
  std::function<void(const Seen&, const std::vector<std::string>&)> onMessage_;
  // Last, so it goes first: no message callback runs once the members it
  // uses are being destroyed.
  mqtt::async_client client_;
};

}  // namespace sphost
