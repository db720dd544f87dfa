// The plug-in object: its workers, start, stop, the report of all properties
// and the routes.
#include <filesystem>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "zne-core/internal/base/json.hpp"

namespace devicedb {

// worker is held as a bare pointer and passed on to the dbClient objects, so it has to outlive
// them and the plug-in. The context is kept for the workers that are started later.
Plugin::Plugin(base::Context ctx, remote::RemoteWorker* worker) : externalCtx_(std::move(ctx)), worker_(worker) {}

Plugin::~Plugin() {
  // Joined before mu_ is taken: a thread that needs mu_ to finish would otherwise be waited for
  // with the lock held.
  if (clearThread_.joinable()) {
    clearThread_.request_stop();
    clearThread_.join();
  }
  std::lock_guard lk(mu_);
  clis_.clear();
}

std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker) {
  return std::make_shared<Plugin>(std::move(ctx), worker);
}

base::Status Plugin::Start() {
  // The error_code overloads do not throw, so a folder that cannot be made or restricted does not
  // stop the start. Mode 0700 leaves the transfer folder to its owner.
  std::error_code ec;
  std::filesystem::create_directories(cloudFolder(), ec);
  std::filesystem::permissions(cloudFolder(), std::filesystem::perms(0700), ec);
  auto records = loadConf();
  std::vector<std::shared_ptr<dbClient>> clis;
  for (auto& r : records) clis.push_back(std::make_shared<dbClient>(worker_, std::move(r)));
  {
    // The list is published first and the workers run from the local copy, so the lock is not held
    // while they start and lookups are not held up.
    std::lock_guard lk(mu_);
    clis_ = clis;
  }
  for (auto& c : clis) {
    auto conf = c->conf();
    // A disabled record keeps its place in clis_ without running, so the routes can still show it
    // and enable it later.
    if (!conf.enable) continue;
    c->run(externalCtx_);
    pluginLog().Infof("connectionID:%s db client started", conf.connectionID);
  }
  return {};
}

// A snapshot: the shared pointers keep the workers alive while the caller goes through them
// without mu_, even if a route swaps one out meanwhile.
std::vector<std::shared_ptr<dbClient>> Plugin::workers() {
  std::lock_guard lk(mu_);
  return clis_;
}

// Closed workers stay in clis_ with their records unchanged; those that are disabled are passed
// over.
base::Status Plugin::Stop(base::Context) {
  for (auto& c : workers()) {
    auto conf = c->conf();
    if (!conf.enable) continue;
    c->close();
    pluginLog().Infof("connectionID:%s db client stopped", conf.connectionID);
  }
  return {};
}

// The index holds for the moment of the lookup, as the list may change once mu_ is released; -1
// means no such connection. client() hands out the worker itself and has no such limit.
int Plugin::getDBIndex(const std::string& connectionID) {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < clis_.size(); ++i)
    if (clis_[i]->id() == connectionID) return static_cast<int>(i);
  return -1;
}

// The returned pointer shares ownership, so the worker outlives its removal from the list for as
// long as the caller holds it; null when the id is unknown.
std::shared_ptr<dbClient> Plugin::client(const std::string& connectionID) {
  std::lock_guard lk(mu_);
  for (auto& c : clis_)
    if (c->id() == connectionID) return c;
  return nullptr;
}

// The status tells whether the connection has a twin worker; an error from handing the report to
// the remote worker goes to the log.
base::Status Plugin::ReportAll(const std::string& connectionID) {
  auto cli = client(connectionID);
  if (!cli) return base::fail(base::sprintf("reported all failed, connectionID:%s is not found", connectionID));
  ipc::ReportedReply r;
  r.set_data(cli->getAllPropertyReported(false).dump());
  if (auto ok = worker_->Reported(connectionID, r); !ok)
    pluginLog().Errorf("reported all properties failed, error:%s", ok.error().message());
  return {};
}

// ---------------------------------------------------------------------------
// Routes.

namespace {

// Wraps the result as {"data": ...}, the same shape platformCall expects of the platform's
// answers.
void answer(server::Response& res, const Json& data) {
  res.text(200, Json{{"data", data}}.dump(), "application/json; charset=utf-8");
}

// Throws instead of returning an error, so a route that has its id back can use it as checked.
std::string headerID(server::Request& req) {
  std::string id = req.header("connectionid");
  if (!validConnectionID(id)) throw server::HttpError(400, "invalid connectionID");
  return id;
}

server::HttpError saveFailed(const base::Error& e) {
  return server::HttpError(util::SaveErrorCode(e), "save twin configuration failed, err:" + e.message());
}

template <class T>
T decode(const std::string& body) {
  // Broken JSON, a wrong member type and the exceptions thrown by the from_json functions all end
  // here as a 400 with the parser's text.
  try {
    return base::parseJsonOrThrow<Json>(body).get<T>();
  } catch (const std::exception& ex) {
    throw server::HttpError(400, base::sprintf("invalid payload, err:%s", ex.what()));
  }
}

// Tables whose platform paths could leave the API prefix are not taken.
void refusePaths(const std::vector<PropertyTable>& tables) {
  if (auto ok = checkTablePaths(tables); !ok)
    throw server::HttpError(400, base::sprintf("invalid payload, err:%s", ok.error().message()));
}

}  // namespace

base::Status Plugin::InitAPIs(server::Router& router) {
  routes(router.group(util::GetCloudSetting().PluginAPIPrefix + "/devicedb"));
  return {};
}

void Plugin::routes(server::RouteGroup g) {
  // The handlers keep this as a bare pointer, so the plug-in has to live for as long as the router
  // may call them. need turns the request's header into a worker or leaves the route with a 400.
  auto need = [this](server::Request& req) {
    auto cli = client(headerID(req));
    if (!cli) throw server::HttpError(400, "connectionID is not exist");
    return cli;
  };
  g.get("", [need](server::Request& req, server::Response& res) { answer(res, Json(need(req)->conf())); });
  g.get("/source", [need](server::Request& req, server::Response& res) {
    auto c = need(req)->conf();
    answer(res, c.properties.empty() ? Json(nullptr) : Json(c.properties));
  });
  g.get("/properties", [need](server::Request& req, server::Response& res) {
    answer(res, selectionJSON(need(req)->conf().selections));
  });

  // The replacing routes: `change` puts the new part into the record; the
  // answer is taken from the record as now held.
  auto replace = [this](const std::string& id, std::shared_ptr<dbClient> cli, Setting next) {
    // Saved first: a save that fails changes nothing and is answered.
    if (auto ok = saveConf(next.connectionID, next); !ok) throw saveFailed(ok.error());
    // The old worker is closed before its successor runs, so the two do not serve one connection
    // at the same time.
    if (cli->conf().enable) cli->close();
    if (next.enable) {
      auto fresh = std::make_shared<dbClient>(worker_, next);
      {
        // The fresh worker takes the slot of the old one, found by pointer, so the list keeps its
        // order and holds one worker for the connection.
        std::lock_guard lk(mu_);
        for (auto& c : clis_)
          if (c == cli) c = fresh;
      }
      fresh->run(externalCtx_);
    } else {
      // A record turned off keeps its closed worker, which now holds the new settings; a later
      // request that enables it makes a fresh one.
      cli->setConf(next);
    }
    (void)id;
  };

  g.put("", [this, replace](server::Request& req, server::Response& res) {
    std::string id = headerID(req);
    auto next = decode<Setting>(req.body);
    if (!validConnectionID(next.connectionID)) throw server::HttpError(400, "invalid connectionID");
    refusePaths(next.properties);
    // The record is looked up by the header's id and saved under the body's:
    // they must name the same connection.
    if (next.connectionID != id) throw server::HttpError(400, "connectionID of the body differs from the header");
    // Held from the lookup to the swap: two requests for a new id could otherwise both find no
    // worker and add one each. mu_ is taken inside replaceMu_, and that order has to stay to avoid
    // a deadlock.
    std::lock_guard rl(replaceMu_);
    auto cli = client(id);
    if (!cli) {
      // A new connection follows the same order as replace: saved, listed, then run if enabled. A
      // failed save leaves no worker behind.
      if (auto ok = saveConf(next.connectionID, next); !ok) throw saveFailed(ok.error());
      auto fresh = std::make_shared<dbClient>(worker_, next);
      {
        std::lock_guard lk(mu_);
        clis_.push_back(fresh);
      }
      if (next.enable) fresh->run(externalCtx_);
      answer(res, Json(next));
      return;
    }
    replace(id, cli, next);
    answer(res, Json(next));
  });
  g.put("/source", [this, need, replace](server::Request& req, server::Response& res) {
    std::string id = headerID(req);
    // null (or no body) is the empty list.
    auto j = decode<Json>(req.body.empty() ? "null" : req.body);
    // An empty body was read as null above, so the second decode runs on a body that holds
    // something.
    auto tables = j.is_null() ? std::vector<PropertyTable>{} : decode<std::vector<PropertyTable>>(req.body);
    refusePaths(tables);
    std::lock_guard rl(replaceMu_);
    // Looked up under the lock: another request may just have swapped the worker, and a change
    // built on the older record would undo it.
    auto cli = need(req);
    Setting next = cli->conf();
    next.properties = std::move(tables);
    replace(id, cli, next);
    answer(res, Json(next));
  });
  g.put("/properties", [this, need, replace](server::Request& req, server::Response& res) {
    std::string id = headerID(req);
    std::optional<Selection> sel;
    auto j = decode<Json>(req.body);
    // null leaves sel unset and so drops the selections, while {} stores a selection that is
    // present but empty.
    if (!j.is_null()) sel = decode<Selection>(req.body);
    std::lock_guard rl(replaceMu_);
    auto cli = need(req);
    Setting next = cli->conf();
    // Checked against the tables of the record as read under the lock, so a parallel change of the
    // tables cannot come between check and save.
    if (auto ok = validateSelections(sel, next.properties); !ok)
      throw server::HttpError(400, base::sprintf("invalid payload, err:%s", ok.error().message()));
    next.selections = std::move(sel);
    replace(id, cli, next);
    answer(res, selectionJSON(next.selections));
  });
  // Takes no connection id: the event goes to the enabled workers that have a table of this name,
  // and the answer is an empty 200 even when none has.
  g.put("/onchange", [this](server::Request& req, server::Response& res) {
    std::string name = req.query("name");
    std::string key = req.query("eventKey");
    for (auto& c : workers()) {
      auto conf = c->conf();
      if (!conf.enable) continue;
      for (const auto& t : conf.properties)
        if (t.name == name) c->reportedHandler(t, key);
    }
    res.empty(200);
  });
  // Answers with the collected properties and does not hand them to the remote worker, unlike
  // /reported.
  g.put("/test", [need](server::Request& req, server::Response& res) {
    answer(res, need(req)->getAllPropertyReported(true));
  });
  g.put("/reported", [this](server::Request& req, server::Response& res) {
    std::string id = headerID(req);
    if (auto ok = ReportAll(id); !ok)
      throw server::HttpError(400, base::sprintf("reported failed, err:%s", ok.error().message()));
    answer(res, "ok");
  });
  // Also for a connection without a twin worker: the hub queues the text for
  // it. An id that is neither a twin record nor a connection of the hub is
  // refused: nothing would ever send it.
  g.put("/custom/reported", [this](server::Request& req, server::Response& res) {
    std::string id = headerID(req);
    if (!client(id) && !worker_->GetClientPool().Get(id)) throw server::HttpError(400, "connectionID is not exist");
    if (!base::jsonDepthWithin(req.body)) throw server::HttpError(400, base::jsonTooDeepText());
    ipc::ReportedReply r;
    r.set_data(req.body);
    if (auto ok = worker_->Reported(id, r); !ok)
      throw server::HttpError(400, base::sprintf("reported all properties failed, error:%s", ok.error().message()));
    answer(res, "send success");
  });
  g.put("/clear", [this](server::Request& req, server::Response& res) {
    std::string id = headerID(req);
    // The result carries its own code, which becomes the HTTP status when the clear fails.
    auto r = DoTwinClearCommand(id, "", req.body);
    if (!r.err) throw server::HttpError(static_cast<int>(r.code), r.err.error().message());
    answer(res, "ok");
  });
}

}  // namespace devicedb
