// ranode: runs the remote agent's edge node as a process, for tests and demos.
//
//   ranode --dir DATA --target host:port --token TOKEN --ca ca.crt
//          [--metrics metrics.json] [--model M] [--serial S]
//          [--path /api/v1/devices/enrollments]
//
// Enrols with the bearer token unless DATA already holds an enrolment, then
// starts the agent and prints every state it takes, one line each:
//   state: init
//   state: pending approval
//   ...
// The metrics file is a JSON array of {"name", "type", "value"} objects
// ("type" as the agent names it: "int32", "uint16", "boolean", "string", ...);
// an object with "writable": true is a managed metric that accepts writes
// (each printed as "write <name> <value>"), the rest are reported metrics.
// SIGINT or SIGTERM stops the agent (NDEATH, then disconnect) and exits 0.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim/console.hpp"
#include "remoteagent/remoteagent.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/fileio.hpp"

namespace {

using simconsole::say;

template <class T>
remoteagent::Value integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (std::is_signed_v<T> ? (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                               i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                            : (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()))
      return static_cast<T>(i);
  }
  throw std::invalid_argument("not an integer in range");
}

// The value of a metrics-file entry as its type asks.
remoteagent::Value valueOf(const std::string& type, const nlohmann::json& v) {
  if (type == "int8") return integer<std::int8_t>(v);
  if (type == "int16") return integer<std::int16_t>(v);
  if (type == "int32") return integer<std::int32_t>(v);
  if (type == "int64") return integer<std::int64_t>(v);
  if (type == "uint8") return integer<std::uint8_t>(v);
  if (type == "uint16") return integer<std::uint16_t>(v);
  if (type == "uint32") return integer<std::uint32_t>(v);
  if (type == "uint64") return integer<std::uint64_t>(v);
  if (type == "float" && v.is_number()) return v.get<float>();
  if (type == "double" && v.is_number()) return v.get<double>();
  if (type == "boolean" && v.is_boolean()) return v.get<bool>();
  if ((type == "string" || type == "bytearray") && v.is_string()) return v.get<std::string>();
  throw std::invalid_argument("value does not fit type \"" + type + "\"");
}

// Registers the file's metrics; an error text for the first bad entry.
std::optional<std::string> loadMetrics(remoteagent::RemoteAgent& ra, const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return "cannot read " + path;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return path + ": want a JSON array";
  for (std::size_t i = 0; i < j.size(); ++i) {
    const auto& e = j[i];
    auto where = fmt::format("{}: entry {}", path, i);
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("type") ||
        !e["type"].is_string() || !e.contains("value"))
      return where + ": want {\"name\", \"type\", \"value\"}";
    std::string name = e["name"], type = e["type"];
    remoteagent::Value v;
    try {
      v = valueOf(type, e["value"]);
    } catch (const std::exception& ex) {
      return where + ": " + ex.what();
    }
    base::Status ok;
    if (e.value("writable", false)) {
      ok = ra.SetManagedMetric({name, type, v, [name](const remoteagent::Value& in) {
                                  say("write " + name + " " + remoteagent::ValueText(in));
                                  return in;
                                }});
    } else {
      ok = ra.SetReportedMetric({name, type, v});
    }
    if (!ok) return where + ": " + ok.error().message();
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Remote agent edge node"};
  std::string dir, target, token, caFile, metricsFile, model = "ranode", serial = "0000",
                                                       path = "/api/v1/devices/enrollments";
  app.add_option("--dir", dir, "data folder (enrolment, device files, sessions)")->required();
  app.add_option("--target", target, "enrolment server host:port")->required();
  app.add_option("--token", token, "enrolment bearer token");
  app.add_option("--ca", caFile, "CA certificate of the server (PEM)")->required();
  app.add_option("--metrics", metricsFile, "metrics file (JSON array)");
  app.add_option("--model", model, "model name");
  app.add_option("--serial", serial, "serial number");
  app.add_option("--path", path, "enrolment route");
  CLI11_PARSE(app, argc, argv);

  sigset_t set = simconsole::blockStopSignals();

  auto ca = base::readFile(caFile);
  if (!ca) {
    std::fprintf(stderr, "ranode: cannot read %s\n", caFile.c_str());
    return 2;
  }
  remoteagent::RemoteAgent ra;
  // The metrics first: a bad file stops the program before the folder is touched.
  if (!metricsFile.empty())
    if (auto err = loadMetrics(ra, metricsFile)) {
      std::fprintf(stderr, "ranode: %s\n", err->c_str());
      return 2;
    }
  for (auto ok : {ra.SetDirPath(dir), ra.SetConfig({target, false}), ra.SetCACertificate(*ca)})
    if (!ok) {
      std::fprintf(stderr, "ranode: %s\n", ok.error().message().c_str());
      return 2;
    }

  auto sub = ra.GetState().Subscribe();
  auto [printCtx, endPrinter] = base::WithCancel(base::Context());
  auto [enrolCtx, endEnrol] = base::WithCancel(base::Context());
  std::thread printer([&, c = printCtx] {
    while (auto s = sub->Next(c)) say("state: " + remoteagent::String(*s));
  });
  std::atomic<bool> ran{false};
  std::thread runner([&, c = enrolCtx] {
    if (!ra.IsEnroll()) {
      auto out = ra.Enroll(remoteagent::NewEnrollRequest(target, path, token, false, *ca, model, serial, {}), c);
      if (!out) say("enroll: " + out.error().message());
    }
    if (!c.done() && ra.IsEnroll()) {
      ra.Enable(true);
      if (auto ok = ra.Start(); !ok) say("start: " + ok.error().message());
    }
    ran = true;
  });

  int sig = 0;
  sigwait(&set, &sig);
  endEnrol();  // ends an enrolment retry wait; no Start after this
  // Stop again while a Start that began just before it is still running.
  for (;;) {
    if (auto ok = ra.Stop(); !ok) say("stop: " + ok.error().message());
    if (ran) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  runner.join();
  endPrinter();
  printer.join();
  say("stopped");
  return 0;
}
