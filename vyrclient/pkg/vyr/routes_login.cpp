// Routes of the service group: PUT "/login" (enrol and switch the
// connection on), GET "" (the settings record) and GET "/monitor" (the
// settings record, or the websocket state stream on an upgrade request).
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace vyr {

namespace {

void answerSetting(server::Response& res, const conf::Setting& s) {
  nlohmann::ordered_json j;
  j["data"] = nlohmann::ordered_json(s);
  res.text(200, j.dump(), "application/json; charset=utf-8");
}

// The host part of an origin ("https://gw:8443" -> "gw:8443").
std::string_view originHost(std::string_view origin) {
  if (auto at = origin.find("://"); at != std::string_view::npos) origin.remove_prefix(at + 3);
  return origin.substr(0, origin.find('/'));
}

bool sameOrigin(const server::Request& req) {
  std::string origin = req.header("Origin");
  if (origin.empty()) return true;
  std::string_view a = originHost(origin);
  std::string host = req.header("Host");
  if (a.size() != host.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(host[i]))) return false;
  return true;
}

}  // namespace

void Vyr::initStatusRoutes(server::RouteGroup& group) {
  auto getConfiguration = [this](server::Request&, server::Response& res) { answerSetting(res, setting()); };
  group.get("", getConfiguration);

  group.put("/login", [this](server::Request& req, server::Response& res) {
    RegistrationRequest r;
    if (auto ok = DecodeRequest(req.body, r); !ok)
      throw server::HttpError(400, base::sprintf("incorrect login content, err:%s", ok.error().message()));
    auto project = req.queryValue("project");
    if (!project) throw server::HttpError(400, "incorrect project name, err");
    std::string type = req.queryValue("type").value_or("ZNE");
    StopVYR();
    // The certificates are replaced when the new pair is imported; a refused
    // login leaves them as they were and starts the connection again (it is
    // down while the login's calls run).
    struct Resume {  // a refusal, answered or thrown, starts the connection as it was
      Vyr* v;
      bool enrolled = false;
      ~Resume() {
        if (!enrolled) v->StartVYR();
      }
    } resume{this};
    if (auto ok = confEnroll(LoginInfo{r, *project}, type); !ok) {
      int code = util::SaveErrorCode(ok.error()) == 507 ? 507 : 400;
      throw server::HttpError(code, base::sprintf("login failed, err:%s", ok.error().message()));
    }
    resume.enrolled = true;
    if (ovpn_) ovpn_->SetReady(!setting().connection.enable);
    StartVYR();
    answerSetting(res, setting());
  });

  auto stream = [this](server::Request&, server::WebSocket& ws) { stateStream(ws); };
  // A browser page of another host may not open the stream.
  auto origin = [](server::Request& req, server::Response& res, const server::Handler& next) {
    if (!req.header("Upgrade").empty() && !sameOrigin(req)) throw server::HttpError(400, "err:websocker create failed");
    next(req, res);
  };
  group.group("", {origin}).websocket("/monitor", stream, getConfiguration);
}

}  // namespace vyr
