/*
 * Sends the daemon's requests by two routes, its own Unix socket and the app manager over HTTP,
 * and reduces the answers to one result form. The loopback calls share one helper and differ in
 * their path prefix and in whether they name a connection; the twin setting functions are built on
 * the plug-in variant. Calls to the app manager take the token from the shared cloud setting at
 * each send and, after a 401, refresh it and try once more. The device facts fetch the whole
 * record for each question and pick one member.
 */
#include "vyrclient/internal/zentrel/zentrel.hpp"

#include <chrono>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace zentrel {

namespace {

// The uniform result of one answer.
Result finish(const api::Exchange& x) {
  // No complete answer was read, so the status is set here. A caller that sees 400 therefore
  // cannot tell from the number alone whether a server sent it.
  if (x.stage != api::Exchange::Stage::Ok) return Result{400, "", base::Error(x.error)};
  // A body of {"data":{"lat":1.5}} becomes {"lat":1.5}. A 2xx body without "data" becomes an empty
  // text and is still a success.
  if (x.status >= 200 && x.status <= 299) return Result{x.status, DataText(x.body), std::nullopt};
  return Result{x.status, x.body, base::errorf("code:%d, msg:%s", x.status, x.body)};
}

// The flag is separate from the ID so that a plug-in call sends the header even when its ID is
// empty, while the other calls leave it out. The path is appended as it stands and so must begin
// with a slash.
Result loopback(std::string_view prefix, std::string_view connectionID, bool withConnection, std::string_view method,
                std::string_view path, std::string_view body) {
  const util::CloudSetting& s = util::GetCloudSetting();
  std::string url = "http://unix" + std::string(prefix) + std::string(path);
  httpc::HeaderList headers;
  if (withConnection) headers.emplace_back("connectionid", std::string(connectionID));
  headers.emplace_back("Content-Type", "application/json");
  httpc::Options o;
  o.unixSocket = seam::path(s.UnixSock);
  o.closeConnection = true;
  return finish(api::Send(method, url, headers, body, o));
}

// "device/general" with a fresh 10 s deadline, once more after a 401.
api::Reply deviceRecord() {
  // Context and token are both taken inside the lambda: the second call gets its full 10 s again
  // and reads the token after the refresh.
  auto call = [] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seam::scaled(std::chrono::seconds(10)));
    api::Reply r = api::SystemGetinfo(ctx, util::GetCloudSetting().APIToken.get());
    cancel();
    return r;
  };
  api::Reply r = call();
  if (r.status == 401) {
    util::RefreshToken();
    r = call();
  }
  return r;
}

// Here the body is the whole answer, not its "data" text, which is why the callers' paths begin
// with "data.". The second argument only names the fact in the log line. A record that lacks the
// member gives an empty string without a log line.
std::string fact(const char* path, const char* what) {
  api::Reply r = deviceRecord();
  if (r.err) {
    base::plainlog::printf("get system %s error:%v", what, r.err->message());
    return {};
  }
  return base::jsonpath::get(r.body, path).str();
}

}  // namespace

std::string DataText(std::string_view body) { return base::jsonpath::get(body, "data").str(); }

Result Req(std::string_view method, std::string_view path, std::string_view body) {
  return loopback(util::GetCloudSetting().APIPrefix, {}, false, method, path, body);
}

Result RemoteReq(std::string_view method, std::string_view path, std::string_view body) {
  return loopback(util::GetCloudSetting().RemoteAPIPrefix, {}, false, method, path, body);
}

Result PluginReq(std::string_view connectionID, std::string_view method, std::string_view path, std::string_view body) {
  return loopback(util::GetCloudSetting().PluginAPIPrefix, connectionID, true, method, path, body);
}

Result HTTPRequest(std::string_view method, std::string_view path, std::string_view body) {
  return HTTPRequest(method, path, body, std::chrono::milliseconds(0));
}

Result HTTPRequest(std::string_view method, std::string_view path, std::string_view body,
                   std::chrono::milliseconds limit) {
  // Held by reference, so the lambda below sees a token changed by the refresh.
  util::CloudSetting& s = util::GetCloudSetting();
  std::string url = seam::origin("http://" + s.AppmanIP) + "/api/v1" + std::string(path);
  // A manager that accepts and never answers ends the call: the connect and
  // every pause (the wait for the answer included) are bounded.
  httpc::Options o;
  o.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(10)));
  o.stallTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(30)));
  // Since the limit applies per send, a call that meets a 401 can take up to twice the limit, plus
  // the time of the refresh.
  o.timeout = limit;  // each of the (at most two) sends
  auto send = [&] {
    // The headers are built anew for each send; a list built once outside would repeat the refused
    // token.
    httpc::HeaderList headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + s.APIToken.get()}};
    return api::Send(method, url, headers, body, o);
  };
  api::Exchange x = send();
  // The status counts only when an answer was read, so a failed connect or a stall is not
  // repeated. The repeat sends the same method and body, and its outcome is final, even a second
  // 401.
  if (x.stage == api::Exchange::Stage::Ok && x.status == 401) {
    util::RefreshToken();
    x = send();
  }
  return finish(x);
}

// Each of these four getters makes its own request, so asking for all of them fetches the record
// four times.
std::string GetSystemHostname() { return fact("data.hostName", "host name"); }
std::string GetSystemModelName() { return fact("data.modelName", "model name"); }
std::string GetSerialNumber() { return fact("data.serialNumber", "serial number"); }
std::string GetFirmwareVersion() { return fact("data.firmwareVersion", "firmware version"); }

// Only a failed request is an error here. Whether the text is a usable record is left to the
// caller, as GetProperties does when it decodes it.
base::Result<std::string> GetPropertiesText(std::string_view connectionID) {
  Result r = PluginReq(connectionID, "GET", "/devicedb", "");
  if (r.err) return base::failf("get twin setting failed, error:%s", r.err->message());
  return r.body;
}

// The text is sent unchanged, and the answer's own text is dropped on success.
base::Status UpdateTwinSettingText(std::string_view connectionID, std::string_view settingJSON) {
  Result r = PluginReq(connectionID, "PUT", "/devicedb", settingJSON);
  if (r.err) return base::failf("set twin setting failed, error:%s", r.err->message());
  return {};
}

}  // namespace zentrel
