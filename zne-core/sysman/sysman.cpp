/*
 * Converts disk, module and WiFi records from JSON, and the disk and module ones back to it, and
 * answers two questions about them: whether a module's service is active and which network is
 * current. Reading is lenient: the from_json functions take nearly all members through opt, which
 * goes down into nested records by way of their own from_json. One bad member therefore costs only
 * its own value, not the whole record.
 */
#include "zne-core/sysman/sysman.hpp"

#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace sysman {

namespace {

// Reads a member when present and of a fitting type; else leaves the target.
template <class T>
void opt(const nlohmann::json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  // A null is treated like a missing member, so the value the target already has survives.
  if (it == j.end() || it->is_null()) return;
  try {
    // A string where a number is expected makes get_to throw; the exception ends here, and the
    // caller goes on with the next member.
    it->get_to(out);
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

namespace device {

void to_json(nlohmann::json& j, const DiskTags& t) { j = {{"used", t.Used}, {"free", t.Free}, {"percent", t.Percent}}; }
void from_json(const nlohmann::json& j, DiskTags& t) {
  opt(j, "used", t.Used);
  opt(j, "free", t.Free);
  opt(j, "percent", t.Percent);
}
void to_json(nlohmann::json& j, const Disk& d) {
  j = {{"name", d.Name}, {"mount", d.Mount}, {"device", d.Device}, {"total", d.Total},
       {"free", d.Free}, {"used", d.Used},   {"percent", d.Percent}, {"tags", d.Tags}};
}
void from_json(const nlohmann::json& j, Disk& d) {
  opt(j, "name", d.Name);
  opt(j, "mount", d.Mount);
  opt(j, "device", d.Device);
  opt(j, "total", d.Total);
  opt(j, "free", d.Free);
  opt(j, "used", d.Used);
  opt(j, "percent", d.Percent);
  opt(j, "tags", d.Tags);
}
void to_json(nlohmann::json& j, const Profile& p) { j = {{"disk", p.Disk}}; }
void from_json(const nlohmann::json& j, Profile& p) { opt(j, "disk", p.Disk); }

}  // namespace device

namespace modules {

void from_json(const nlohmann::json& j, Module& m) {
  opt(j, "name", m.Name);
  opt(j, "displayName", m.DisplayName);
  opt(j, "version", m.Version);
  opt(j, "service", m.Service);
  opt(j, "debName", m.DebName);
  opt(j, "status", m.Status);
  opt(j, "errorMessage", m.ErrorMessage);
  // Assigned directly, not through opt, so a null that is present is not skipped. The contains
  // check is required: operator[] on a const object has no defined result for a missing key.
  if (j.is_object() && j.contains("startAt")) m.StartAt = j["startAt"];
  if (j.is_object() && j.contains("stopAt")) m.StopAt = j["stopAt"];
}

void to_json(nlohmann::json& j, const Module& m) {
  j = {{"name", m.Name},       {"displayName", m.DisplayName}, {"version", m.Version},
       {"service", m.Service}, {"debName", m.DebName},         {"status", m.Status},
       {"errorMessage", m.ErrorMessage}, {"startAt", m.StartAt}, {"stopAt", m.StopAt}};
}

base::Status Module::IsActive() const {
  // Two kinds of failure stay apart: a command that could not be run returns its own error, while
  // a non-zero exit code, such as 3, is turned into text by proc::ExitText. Only exit code 0
  // counts as active.
  auto code = proc::Run({seam::program("systemctl"), "is-active", Service});
  if (!code) return base::fail(code.error());
  if (*code != 0) return base::fail(proc::ExitText(*code));
  return {};
}

}  // namespace modules

namespace wifi {

void from_json(const nlohmann::json& j, NetworkSecurity& s) { opt(j, "mode", s.Mode); }
void from_json(const nlohmann::json& j, Network& n) {
  opt(j, "uuid", n.UUID);
  opt(j, "ssid", n.SSID);
  opt(j, "security", n.Security);
  opt(j, "band", n.Band);
}
void from_json(const nlohmann::json& j, IPSettings& s) {
  opt(j, "ip", s.IP);
  opt(j, "netmask", s.Netmask);
  opt(j, "gateway", s.Gateway);
  opt(j, "dns", s.DNS);
}
void from_json(const nlohmann::json& j, WiFiClient& c) {
  opt(j, "connectState", c.ConnectState);
  opt(j, "currentAp", c.CurrentAp);
  opt(j, "networks", c.Networks);
  opt(j, "ipSetting", c.IPSetting);
}
void from_json(const nlohmann::json& j, WiFiEntry& w) {
  opt(j, "enable", w.Enable);
  opt(j, "mode", w.Mode);
  opt(j, "name", w.Name);
  opt(j, "displayName", w.DisplayName);
  opt(j, "client", w.Client);
}

// The first network with a matching UUID wins; an empty list or an unknown UUID gives nullptr, so
// callers must check. The pointer refers into Client.Networks and is valid only while that list is
// unchanged and the entry lives.
const Network* WiFiEntry::CurrentNetwork() const {
  for (const auto& n : Client.Networks)
    if (n.UUID == Client.CurrentAp) return &n;
  return nullptr;
}

}  // namespace wifi

}  // namespace sysman
