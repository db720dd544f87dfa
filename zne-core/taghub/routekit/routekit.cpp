/*
 * Connects API modules to the HTTP router and keeps JSON state files with a backup. Registering a
 * module adds its message channel, runs its setup and lets it declare routes; a bound route packs
 * the request, calls the module's handler and writes its reply. Serving blocks until the process
 * context ends, then closes the server, and stops the modules too when a signal was the cause. The
 * file store prefers the main file, falls back to the backup and then to the caller's default, and
 * a save goes to both copies.
 */
#include "zne-core/internal/base/json.hpp"
#include "zne-core/taghub/routekit/routekit.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "vyrclient/internal/util/file.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/audit/client/client.hpp"
#include "zne-core/internal/base/signals.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace taghub::routekit {

namespace {

using namespace std::chrono_literals;

base::Logger log() { return core::Log(); }

std::string methodUpper(uint8_t m) {
  switch (m) {
    case GET: return "GET";
    case POST: return "POST";
    case PUT: return "PUT";
    case DELETE: return "DELETE";
    case PATCH: return "PATCH";
    default: return "";
  }
}

bool bodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

void answer(const RouteEntry& entry, server::Request& req, server::Response& res) {
  RequestData rd;
  rd.RouterCtx = {&req, &res};
  rd.RoutePath = entry.routePath;
  rd.Method = entry.method;
  rd.Body = req.body;
  if (!req.params().empty()) {
    rd.Param = Parameters(req.params().begin(), req.params().end());
    rd.ParamSize = static_cast<int>(rd.Param->size());
  }
  if (!req.queryItems().empty()) {
    ExtraParams q;
    // A repeated key collects its values in order: "a=1&a=2&b=3" gives a two values and b one, and
    // QuerySize is 2 because it counts keys.
    for (const auto& [k, v] : req.queryItems()) q[k].push_back(v);
    rd.QuerySize = static_cast<int>(q.size());
    rd.Query = std::move(q);
  }
  Reply reply;
  // server::HttpError has its own clause ahead of the others because catch (...) would turn it
  // into a plain 500.
  try {
    reply = entry.callbackFunc(rd);
  } catch (const server::HttpError&) {
    throw;  // the server's own convention for handlers that raise it
  } catch (const std::exception& e) {
    log().Errorf("route panic: %s", e.what());
    res.json(500, Json{{"message", "internal error"}});
    return;
  } catch (...) {
    log().Errorf("route panic: %s", "unknown fault");
    res.json(500, Json{{"message", "internal error"}});
    return;
  }
  if (reply.status == 0) return;
  if (!reply.body || !bodyAllowed(reply.status)) {
    res.empty(reply.status);
    return;
  }
  res.text(reply.status, core::Marshal(*reply.body));
}

// Makes the missing folders of `dir` with mode 0755.
bool mkdirs(const std::filesystem::path& dir, std::string& err) {
  // Parents are made first: with only "a" there, "a/b/c" makes "a/b" and then itself. The empty
  // path is where a relative one runs out.
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (!mkdirs(dir.parent_path(), err)) return false;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    err = base::errnoError("mkdir", dir.string(), errno).message();
    return false;
  }
  return true;
}

// The link itself is examined, so a dangling link counts as present, and so does a path whose
// state cannot be told. Only a definite "not found" lets LoadWithDefault treat the file as
// missing.
bool present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// The content of a state file, or why it cannot be used: not a regular file,
// over the limit, unreadable, or not one document (object, list or null) that
// `accept` takes.
base::Result<std::string> readState(const std::string& path, const CoreConfig::Accept& accept) {
  auto bytes = base::readFile(path, kStateFileLimit);
  if (!bytes) return base::fail(bytes.error());
  try {
    auto j = base::parseJsonOrThrow<Json>(*bytes);
    if ((j.is_object() || j.is_array() || j.is_null()) && (!accept || accept(j))) return bytes;
    return base::fail("read " + path + ": not the JSON document expected");
  } catch (const std::exception& e) {
    return base::fail("read " + path + ": " + e.what());
  }
}

// Moves an unusable state file out of the way of every later save.
void setAside(const std::string& path, const base::Error& why) {
  auto to = util::SetAside(path);
  if (to)
    log().Errorf("state file %s cannot be used (%s); set aside as %s", path, why.message(), *to);
  else
    log().Errorf("state file %s cannot be used (%s) nor set aside: %s", path, why.message(), to.error().message());
}

void writeBackup(const std::string& file, const std::string& bytes) {
  if (auto st = util::WriteFile(file + ".backup", bytes, 0644); !st)
    log().Errorf("failed writing to file: %s", st.error().message());
}

}  // namespace

std::string MethodName(uint8_t method) {
  std::string up = methodUpper(method);
  for (auto& c : up) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return up;
}

// ---- routes ----

void CoreRoute::SetEndpointHandler(uint8_t method, const std::string& routePath, CallbackFunc fn) {
  RouteEntry entry{routePath, method, std::move(fn)};
  std::string m = methodUpper(method);
  // With an unknown method, or before a group is set, the route goes into the table alone and is
  // not bound to the router.
  if (!m.empty() && routeGroup_) {
    std::string path = routePath.starts_with("/") ? routePath : "/" + routePath;
    // The lambda holds its own copy of entry, so moving entry into the table afterwards does not
    // empty the router's handler.
    routeGroup_->handle(m, path, [entry](server::Request& req, server::Response& res) { answer(entry, req, res); });
  }
  // Keys look like "get/tags"; declaring the same method and pattern again replaces the table
  // entry.
  handler_[MethodName(method) + routePath] = std::move(entry);
}

CoreService::CoreService(core::Context& ctx, std::string name, std::shared_ptr<CoreBase> core)
    : ctx_(ctx), name_(std::move(name)), core_(std::move(core)), route_(std::make_shared<CoreRoute>()) {}

void CoreService::BindRouteEngine(server::RouteGroup group) {
  core_->Init(ctx_);
  // The group must be set before Index, because SetEndpointHandler binds to the router only when
  // it has one.
  route_->SetRouteGroup(std::move(group));
  core_->Index(*route_);
}

std::shared_ptr<CoreService> CoreRegister(core::Context& ctx, const std::string& name,
                                          std::shared_ptr<CoreBase> core) {
  ctx.AddMessageListener(name);
  return std::make_shared<CoreService>(ctx, name, std::move(core));
}

Routekit::Routekit(server::Router router, std::string basePath)
    : ctx_(core::InitContext()), router_(router), group_(router_.group(basePath)) {}

Routekit::~Routekit() { GracefullyShutdown(); }

std::unique_ptr<Routekit> BuildWithRouter(server::Router router, const std::string& basePath) {
  return std::make_unique<Routekit>(std::move(router), basePath);
}

void Routekit::Register(const std::string& name, std::shared_ptr<CoreBase> core) {
  auto svc = CoreRegister(ctx_, name, std::move(core));
  svc->BindRouteEngine(group_);
  services_.push_back(std::move(svc));
}

base::Status Routekit::Start() {
  for (auto& s : services_) {
    log().WithField("service", s->GetName()).Infof("service:%s is starting", s->GetName());
    // Modules started before the failure stay started; Stop goes through the whole list, whether
    // or not a module was started.
    if (auto st = s->Start(); !st) return st;
    log().WithField("service", s->GetName()).Infof("service:%s started", s->GetName());
  }
  return {};
}

void Routekit::Stop(std::chrono::milliseconds) {
  ctx_.Cancel();
  for (auto& s : services_) {
    log().WithField("service", s->GetName()).Infof("service:%s is stopping", s->GetName());
    s->Stop();
    log().WithField("service", s->GetName()).Infof("service:%s stopped", s->GetName());
  }
}

base::Status Routekit::GracefullyServe(const std::string& address, bool unix) {
  server::ServerOptions opts;
  if (unix)
    opts.unixSocket = address;
  else
    opts.tcpAddress = address;
  // The server stays in a local until it has started, so after a failed start srv_ is unchanged
  // and there is nothing new to shut down.
  auto srv = std::make_unique<server::Server>(router_);
  if (auto r = srv->start(opts); !r) return base::fail(r.error());
  srv_ = std::move(srv);
  std::atomic<bool> signalled{false};
  auto sub = base::signals::Subscribe({SIGINT, SIGTERM}, [&](int) { signalled = true; });
  ctx_.Done();  // the process context also ends on these signals
  sub.reset();
  // If the context ended some other way, such as a call of Stop, the modules are not stopped from
  // here.
  if (signalled) {
    Stop();
    log().Info("stop all....");
  }
  GracefullyShutdown();
  return {};
}

void Routekit::GracefullyShutdown() {
  // srv_ is empty before serving and after the first shutdown, so a repeated call, like the
  // destructor's after GracefullyServe, does nothing.
  if (!srv_) return;
  srv_->shutdown(3s);
  srv_.reset();
  log().Info("graceful....");
}

Resp RespBody(const Json& v) {
  Resp r{{"data", v}};
  if (v.is_array()) r["count"] = v.size();
  if (v.is_binary() && !core::AsNumberText(v)) r["count"] = v.get_binary().size();
  return r;
}

Resp RespErr(const std::string& text) { return Resp{{"message", text}}; }

void AuditTagChange(const RequestData& rd) {
  if (auto st = client::PostByUser(rd.RouterCtx.req, "CU01", {}, "TagHub"); !st)
    log().Errorf("audit failed: %v", st.error().message());
}

std::vector<std::string> SplitList(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The result has one item more than there are separators: "a,,b" gives "a", "" and "b", "a,"
  // ends in an empty item, and empty text gives one empty item.
  while (true) {
    size_t comma = s.find(sep, start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// ---- file store ----

CoreConfig& Config() {
  static CoreConfig c;
  return c;
}

std::string CoreConfig::LoadWithDefault(const std::string& production, const std::optional<Json>& def,
                                        const Accept& accept) {
  std::string path = seam::path(production);
  std::string backup = path + ".backup";
  if (present(path)) {
    auto main = readState(path, accept);
    if (main) {
      // Only content that passed the checks is copied here, so damage found in the main file does
      // not spread to the backup.
      writeBackup(path, *main);
      return std::move(*main);
    }
    setAside(path, main.error());
    // The backup is left as it is: nothing of the file replaces it.
  }
  if (present(backup)) {
    auto copy = readState(backup, accept);
    if (copy) {
      // A failed restore is only logged, because the backup's content has passed the checks and
      // can be returned anyway.
      if (auto st = util::WriteFile(path, *copy, 0644); !st)
        log().Errorf("failed restoring %s from its backup: %s", path, st.error().message());
      else
        log().Infof("state file %s restored from its backup", path);
      return std::move(*copy);
    }
    setAside(backup, copy.error());
  }
  // Unusable files are gone; the caller starts from its default.
  if (present(path) || !def) return {};
  // Here the path is free and a default was given. A file that could not be moved aside still
  // counts as present and has ended the call above, so the default does not overwrite it.
  std::string err;
  if (!mkdirs(std::filesystem::path(path).parent_path(), err)) {
    log().Errorf("failed to create file path: %s", err);
    return {};
  }
  // The production path is passed on rather than path, because UpdateDBText applies seam::path
  // itself.
  auto written = UpdateDB(production, *def);
  return written ? std::move(*written) : std::string();
}

base::Result<std::string> CoreConfig::UpdateDB(const std::string& production, const Json& value) {
  return UpdateDBText(production, core::Marshal(value, 1));
}

base::Result<std::string> CoreConfig::UpdateDBText(const std::string& production, std::string bytes) {
  std::string path = seam::path(production);
  if (bytes.empty()) return base::fail("update db with empty data");
  std::string err;
  // From here on errors are logged and not returned: the result fails only for empty text, and the
  // caller gets the bytes back even when a write did not succeed.
  if (!mkdirs(std::filesystem::path(path).parent_path(), err)) log().Errorf("failed to create file path: %s", err);
  if (auto st = util::WriteFile(path, bytes, 0644); !st)
    log().Errorf("save db failed: %s", path + ": " + st.error().message());
  writeBackup(path, bytes);
  return bytes;
}

}  // namespace taghub::routekit
