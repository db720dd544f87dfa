#pragma once
// The remote-control source of a message group (provider "remote-ctrl"):
// turns the bytes other cloud connections delivered, as the hub's monitor
// snapshots show them, into records "remote-ctrl/<connection>/outputBytes".
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "vyrclient/internal/messages/output/output.hpp"
#include "vyrclient/pkg/remote/remote.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace message {

struct outputRecord {
  std::int64_t size = 0;
  std::chrono::system_clock::time_point outTime;
};

class remoteMonitor {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  remoteMonitor(base::Logger log, output::InputQueue& q, remote::RemoteWorker* worker, std::string selfConnID)
      : log(std::move(log)), Outq(q), worker(worker), selfConnID(std::move(selfConnID)) {}
  ~remoteMonitor() { Stop(); }

  // Runs until Stop: the hub's snapshots are counted, and every `interval`
  // seconds (1 s when 0) one list of records goes on the output queue.
  void Run(std::int64_t interval);
  void Stop();

  // One snapshot into the delivered-bytes table.
  void process(const remote::MonitorSnapshot& snapshot, TimePoint now);
  // One output cycle: the records of the table, whose counts are then cleared.
  output::Records cycle(TimePoint now);

 private:
  base::Logger log;
  output::InputQueue& Outq;
  remote::RemoteWorker* worker;
  std::string selfConnID;
  std::map<std::string, outputRecord> records;
  std::mutex mutex;
  std::mutex runMu;
  bool running = false, stopped = false;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread snapshots, processing;
};

}  // namespace message
