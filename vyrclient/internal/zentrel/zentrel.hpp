#pragma once
// The daemon's fixed calls: loopback calls into its own HTTP API on
// UnixSock (Req under APIPrefix, RemoteReq under RemoteAPIPrefix, PluginReq
// under PluginAPIPrefix for one connection), HTTPRequest through the app
// manager at AppmanIP, the device facts of "device/general", and the
// device-twin settings of a connection through the "devicedb" route.
//
// Every call returns (status, text, error): on 2xx the text is the answer's
// "data" as text (a string's content, other values as their JSON text, ""
// when absent or null); outside 2xx the whole body and "code:%d, msg:%s"; a
// request that cannot be built, sent or read gives 400, "" and that error.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/bind.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/pkg/api/api.hpp"

namespace zentrel {

using Result = api::Reply;  // body: the text described above

// The text form of the "data" member of a JSON body.
std::string DataText(std::string_view body);

Result Req(std::string_view method, std::string_view path, std::string_view body);
Result RemoteReq(std::string_view method, std::string_view path, std::string_view body);
Result PluginReq(std::string_view connectionID, std::string_view method, std::string_view path, std::string_view body);
// The platform's REST API through the app manager, with the daemon's token;
// after a 401 the token is refreshed and the call made once more.
Result HTTPRequest(std::string_view method, std::string_view path, std::string_view body);
// The same with a limit on each send (0: none); without one, the connect
// (10 s) and every pause of the exchange (30 s) are bounded, both scaled.
Result HTTPRequest(std::string_view method, std::string_view path, std::string_view body,
                   std::chrono::milliseconds limit);

// Facts from the platform's "device/general" ("" on any failure, which is
// written to the plain log).
std::string GetSystemHostname();
std::string GetSystemModelName();
std::string GetSerialNumber();
std::string GetFirmwareVersion();

// The connection's twin settings as the "devicedb" route gives them (its
// "data" text), or "get twin setting failed, error:%s".
base::Result<std::string> GetPropertiesText(std::string_view connectionID);
// PUT of the settings' JSON text; "set twin setting failed, error:%s".
base::Status UpdateTwinSettingText(std::string_view connectionID, std::string_view settingJSON);

// The typed forms over the device-twin settings record (any record with
// `connectionID`, `enable` and ordered-JSON conversions).
template <class Setting>
std::pair<Setting, base::Status> GetProperties(std::string_view connectionID) {
  Setting s{};
  auto text = GetPropertiesText(connectionID);
  if (!text) return {s, base::fail(text.error())};
  nlohmann::ordered_json j;
  auto ok = util::BindJSONBytes(*text, j);
  if (ok && !j.is_null()) {
    try {
      j.get_to(s);
    } catch (const nlohmann::json::exception& e) {
      ok = base::fail(std::string("invalid json: ") + e.what());
    }
  }
  if (!ok) return {s, base::failf("get twin setting, decode messages failed, error:%s", ok.error().message())};
  return {s, {}};
}

template <class Setting>
base::Status UpdateTwinSetting(std::string_view connectionID, Setting s, bool enable) {
  s.connectionID = std::string(connectionID);
  s.enable = enable;
  nlohmann::ordered_json j = s;
  return UpdateTwinSettingText(connectionID, j.dump());
}

}  // namespace zentrel
