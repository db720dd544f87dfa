#pragma once
// g2device: what the on-premise (second-generation) connection says about
// the gateway and how it answers the cloud's Node Control commands.
//
//   auto metrics = g2device::GetMetrics();          // identity, services, GPS, WAN, interfaces
//   agent.RegisterBasicCommand({"Node Control/Reboot", g2device::RebootCmd});
//   for (auto& m : g2device::ManagedMetrics(metrics, send)) agent.SetManagedMetric(m);
//   auto [name, type] = g2device::GetEthMap("status", "LAN1");  // "network/interfaces/LAN1/status"
//
// Collectors read the platform's application API afresh on every call and
// never fail: a failed read leaves its metrics out (interface lists, WAN,
// route) or gives them zero values (services, GPS). Handlers answer the
// cloud through the remote agent's command records. The name maps are pure
// functions. Everything here logs through the platform's shared logger
// (standard error) without an origin field.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "remoteagent/remoteagent.hpp"
#include "zne-core/internal/base/error.hpp"

namespace g2device {

// ---- metrics ----

using Texts = std::vector<std::string>;
// A metric's value; its kind need not match the announced type (placeholders
// are the integer 0 under "float", "int32" or "uint64"; an address list is a
// JSON text or a list of texts under "string"). Consumers convert by type name.
using Value = std::variant<std::string, bool, std::int32_t, float, double, Texts>;

struct Metric {
  std::string Name;   // slash-separated path ("network/interfaces/LAN1/status")
  std::string Types;  // "string", "boolean", "int32", "uint64" or "float"
  g2device::Value Value;
};

// The remote agent's form of a value: a list of texts becomes the JSON text
// of the list (the agent's string metrics carry text only); the rest keep
// their kind.
remoteagent::Value AgentValue(const Value& v);
// The type a metric is announced and sent with: "float", "int32", "boolean"
// and "uint64" stay; every other type name becomes "string".
std::string MetricType(std::string_view types);
// A reported metric of the agent: name, MetricType(Types), AgentValue(Value).
remoteagent::ReportedMetric Reported(const Metric& m);

// GetDeviceMetrics, GetWanRouterMetric, GetWifiMetric, GetCellularMetric and
// GetEthMetric, joined in this order (22 metrics with no platform answer).
std::vector<Metric> GetMetrics();
// 11 identity and placeholder metrics, then GetHttpSevice, GetSSHSevice and GetGPSMetrics.
std::vector<Metric> GetDeviceMetrics();
std::vector<Metric> GetHttpSevice();   // 5, from "/system/httpserver"
std::vector<Metric> GetSSHSevice();    // 3, from "/system/sshserver"
std::vector<Metric> GetGPSMetrics();   // 3, from "/device/gps"
std::vector<Metric> GetWanRouterMetric();  // "network/wanInterface", "network/route" (each when read)
std::vector<Metric> GetEthMetric();        // 15 per Ethernet interface
std::vector<Metric> GetWifiMetric();       // 18 per Wi-Fi interface
std::vector<Metric> GetCellularMetric();   // 23 per modem, 4 more for configuration id 1
// The signal figures of every modem (4, 4 more for configuration id 1), read
// with a 10 s limit; what the cellular polling sends.
std::vector<Metric> GetCellularSignalMetrics();

// The identity facts of the platform's general device record ("" on failure).
std::string GetHostname();
std::string GetModelName();
std::string GetSerialNumber();
std::string GetFirmwareVersion();

// ---- managed metrics ----

// Publishes reported metrics as one data message (the agent's SendMetrics).
using SendMetricsFunc = std::function<base::Status(const std::vector<remoteagent::ReportedMetric>&)>;

// Write handlers of the six managed metrics: each publishes the written value
// under the metric's own name and type through `send` (its error is ignored)
// and returns the value. No platform setting changes.
remoteagent::Value UpdateCellularPerformanceDebugEnabled(const SendMetricsFunc& send, const remoteagent::Value& v);
remoteagent::Value UpdateCellularPerformanceDebugInterval(const SendMetricsFunc& send, const remoteagent::Value& v);
remoteagent::Value UpdateSSHPort(const SendMetricsFunc& send, const remoteagent::Value& v);
remoteagent::Value UpdateSSHEnabled(const SendMetricsFunc& send, const remoteagent::Value& v);
remoteagent::Value UpdateHttpsPort(const SendMetricsFunc& send, const remoteagent::Value& v);
remoteagent::Value UpdateHttpsEnabled(const SendMetricsFunc& send, const remoteagent::Value& v);

// The six managed metrics in registration order ("telemetryGroup/
// cellularPerformanceDebug/enabled" and "/interval", "services/sshserver/
// port" and "/enable", "services/httpserver/httpsPort" and "/httpsEnable")
// with their handlers bound to `send`. A metric of `initial` with the same
// name (the last one) gives the initial value, converted to the managed
// type; otherwise true, 600, 22, true, 443, true.
std::vector<remoteagent::ManagedMetric> ManagedMetrics(const std::vector<Metric>& initial, SendMetricsFunc send);
// Whether a name is one of the six managed metrics (such names are not
// registered as reported metrics: the edge node keeps one entry per name).
bool IsManaged(std::string_view name);

// ---- Node Control commands ----

// "Node Control/Reboot": 200 "rebooting" at once; PUT "system/reboot"
// {"now":true} about 5 s later on a task of its own (once more with a fresh
// token after any failure).
remoteagent::BasicCommandOut RebootCmd(const remoteagent::BasicCommandIn& in);
// "Node Control/Delete": 200 "success" at once; PUT "/vyr/reset" to the
// daemon's own API on a task of its own (the route stops the connection that
// answers this command); its result is not looked at.
remoteagent::BasicCommandOut DeleteCmd(const remoteagent::BasicCommandIn& in);
// "Node Control/OTA": Data {"url": ...} -> the software upgrade of "appman"
// (409 "upgrade in progress" while one runs, 400 "empty downloadURL").
remoteagent::AdvancedCommandOut OTAupdate(const remoteagent::AdvancedCommandIn& in);
// "Node Control/Publish System Metric": Value true/false switches the
// dashboard message group through PUT "/vyr/dashboard" on the daemon's own
// API; 400 "Invalid enable flag", 500 "Failed to update dashboard: ...".
remoteagent::AdvancedCommandOut PublishSystemMetric(const remoteagent::AdvancedCommandIn& in);

// The dashboard message group (one element of the "/vyr/dashboard" body).
std::string DashboardGroupJSON(bool enable);

// Waits until the tasks the commands left behind (reboot, reset) have ended;
// false when some still run after `limit`.
bool WaitCommandTasks(std::chrono::milliseconds limit);

// ---- name maps ----

// General twin key -> metric name ("" for keys outside the map).
std::string GetMap(std::string_view key);
// Interface twin key and display name -> metric name and type name (both ""
// for keys outside the map).
std::pair<std::string, std::string> GetEthMap(std::string_view key, std::string_view display);
std::pair<std::string, std::string> GetCellMap(std::string_view key, std::string_view display);
std::pair<std::string, std::string> GetWifiMap(std::string_view key, std::string_view display);
// Uploaded system tag name -> metric name ("" for tags outside the map).
std::string GetMessageMap(std::string_view tag);
// One uploaded platform event -> the agent's event: provider "events",
// category, title, value (text), severity.
remoteagent::Event GetEventMap(std::string_view event, std::string_view message, std::string_view severity,
                               std::string_view username);

}  // namespace g2device
