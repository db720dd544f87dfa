// sphost: a Sparkplug B primary host application for tests and demos.
//
//   sphost --server ssl://127.0.0.1:8883 --ca ca.crt --cert host.crt --key host.key
//          [--group VYR_0.1] [--host-id VYRHostApplication] [--client-id host] [--offline] [--values]
//
// Publishes its retained STATE (online unless --offline), then prints one line
// per node message:
//   NBIRTH node-1 seq=0 bdSeq=1 metrics=bdSeq,Node Control/Rebirth,...
// With --values, NDATA lines show each metric with its value instead, and
// NBIRTH lines the number of metrics announced:
//   NBIRTH node-1 seq=0 bdSeq=1 announces 120 metrics
//   NDATA node-1 seq=3 telemetry/cpuUsage=21.5 (Float)
// and "FAULT <text>" whenever a node breaks what a host relies on (NDEATH's
// bdSeq differs from its NBIRTH's, a gap in `seq`). Commands on stdin:
//   state online|offline
//   ncmd <node> <metric> true|false [taskId]
//   rebirth <node>
// Ends at end of input, SIGINT or SIGTERM: prints "faults N" and exits 1
// when there were any, else 0.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim/console.hpp"
#include "sim/sphost/host.hpp"

namespace {

using simconsole::say;

// A metric's value as text, with its type's name.
std::string valueText(const sphost::spb::Payload::Metric& m) {
  using M = sphost::spb::Payload::Metric;
  switch (m.value_case()) {
    case M::kIntValue: return fmt::format("{} (Int)", m.int_value());
    case M::kLongValue: return fmt::format("{} (Long)", m.long_value());
    case M::kFloatValue: return fmt::format("{} (Float)", m.float_value());
    case M::kDoubleValue: return fmt::format("{} (Double)", m.double_value());
    case M::kBooleanValue: return fmt::format("{} (Boolean)", m.boolean_value());
    case M::kStringValue: return fmt::format("\"{}\" (String)", m.string_value());
    case M::kBytesValue: return fmt::format("{} bytes (Bytes)", m.bytes_value().size());
    default: return m.is_null() ? "null" : "(other)";
  }
}

std::string describe(const sphost::Seen& s, bool values) {
  std::string line = fmt::format("{} {} seq={}", s.kind(), s.node(), s.payload.seq());
  if (values && s.kind() == "NDATA") {
    for (const auto& m : s.payload.metrics()) line += fmt::format(" {}={}", m.name(), valueText(m));
    return line;
  }
  if (values && s.kind() == "NBIRTH")
    return line + fmt::format(" bdSeq={} announces {} metrics", s.bdSeq(), s.payload.metrics_size());
  if (s.kind() == "NBIRTH" || s.kind() == "NDEATH") line += fmt::format(" bdSeq={}", s.bdSeq());
  return line + " metrics=" + fmt::format("{}", fmt::join(s.metricNames(), ","));
}

void command(sphost::Host& host, const std::string& line) {
  std::istringstream in(line);
  std::string verb, a, b, c, d;
  in >> verb >> a >> b >> c >> d;
  if (verb.empty()) return;
  if (verb == "state" && (a == "online" || a == "offline")) {
    host.state(a == "online");
  } else if (verb == "ncmd" && !a.empty() && !b.empty() && (c == "true" || c == "false")) {
    host.ncmd(a, b, c == "true", d);
  } else if (verb == "rebirth" && !a.empty()) {
    host.ncmd(a, "Node Control/Rebirth", true, "");
  } else {
    say("ERROR unknown command: " + line);
    return;
  }
  say("OK " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sparkplug B primary host application"};
  sphost::Options o;
  bool offline = false;
  bool values = false;
  app.add_option("--server", o.server, "broker URI (ssl://host:port or tcp://host:port)")->required();
  app.add_option("--ca", o.caFile, "CA certificate (PEM)");
  app.add_option("--cert", o.certFile, "client certificate (PEM)");
  app.add_option("--key", o.keyFile, "client key (PEM)");
  app.add_option("--group", o.group, "Sparkplug group id");
  app.add_option("--host-id", o.hostID, "host application id (STATE topic)");
  app.add_option("--client-id", o.clientID, "MQTT client id");
  app.add_flag("--offline", offline, "publish STATE offline at start");
  app.add_flag("--values", values, "print each NDATA metric with its value");
  CLI11_PARSE(app, argc, argv);

  sigset_t set = simconsole::blockStopSignals();

  std::unique_ptr<sphost::Host> host;
  try {
    host = std::make_unique<sphost::Host>(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sphost: %s\n", e.what());
    return 2;
  }
  host->onMessage([values](const sphost::Seen& s, const std::vector<std::string>& faults) {
    say(describe(s, values));
    for (const auto& f : faults) say("FAULT " + f);
  });
  host->state(!offline);
  say("READY");

  std::thread([&host] {
    std::string line;
    while (std::getline(std::cin, line)) command(*host, line);
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  auto faults = host->faults().size();
  say(fmt::format("faults {}", faults));
  std::fflush(stdout);
  // The stdin reader may still be blocked in a read: leave without unwinding it.
  std::_Exit(faults == 0 ? 0 : 1);
}
