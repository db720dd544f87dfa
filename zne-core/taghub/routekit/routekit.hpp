#pragma once
// The tag hub's route framework: API modules declare routes as plain handlers
// that take one RequestData and return a status and a body; the framework
// binds them to a route group, writes the body as JSON text and keeps a table
// of each module's routes. It also starts and stops the registered modules,
// can serve the router itself, and offers the JSON file store CoreConfig.
//
//   auto kit = routekit::BuildWithRouter(router, "/api/v1");
//   kit->Register("basic", std::make_shared<Basic>());   // Init + Index at once
//   kit->Start();
//
// Answer rules: status 0 writes nothing (the router's default stays); a status
// without a body sends the status alone; a body is written as JSON text with
// Content-Type "text/plain; charset=utf-8" (never for 204/304); a handler that
// throws is logged "route panic: …" and answered 500 {"message": "internal error"}.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyrclient/internal/server/server.hpp"
#include "zne-core/taghub/core/core.hpp"
#include "zne-core/taghub/core/json.hpp"

namespace taghub::routekit {

using Json = core::Json;

// Method bits; each route has exactly one.
enum Method : uint8_t { GET = 1, POST = 2, PUT = 4, DELETE = 8, PATCH = 16 };
// "get", "post", ...; "" for any other value.
std::string MethodName(uint8_t method);

using Parameters = std::map<std::string, std::string>;
using ExtraParams = std::map<std::string, std::vector<std::string>>;

// The router's own request context, for handlers that write the answer
// themselves (streams).
struct RouterCtx {
  server::Request* req = nullptr;
  server::Response* res = nullptr;
};

struct RequestData {
  routekit::RouterCtx RouterCtx;
  std::string RoutePath;  // the registered pattern, relative to the group
  uint8_t Method = 0;
  std::string Body;
  std::optional<Parameters> Param;  // only when the route has parameters
  int ParamSize = 0;
  std::optional<ExtraParams> Query;  // only when the query holds a key
  int QuerySize = 0;
};

// A handler's answer: a status and an optional body.
struct Reply {
  int status = 0;
  std::optional<Json> body;
};
using CallbackFunc = std::function<Reply(RequestData&)>;
using Resp = Json;

struct RouteEntry {
  std::string routePath;
  uint8_t method = 0;
  CallbackFunc callbackFunc;
};
using EndpointHandler = std::map<std::string, RouteEntry>;

class CoreRouteBase {
 public:
  virtual ~CoreRouteBase() = default;
  virtual void SetEndpointHandler(uint8_t method, const std::string& routePath, CallbackFunc fn) = 0;
  virtual void SetRouteGroup(server::RouteGroup group) = 0;
};

class CoreBase {
 public:
  virtual ~CoreBase() = default;
  virtual void Index(CoreRouteBase& route) = 0;
  virtual void Init(core::Context& ctx) = 0;
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
};

class CoreRoute : public CoreRouteBase {
 public:
  void SetEndpointHandler(uint8_t method, const std::string& routePath, CallbackFunc fn) override;
  void SetRouteGroup(server::RouteGroup group) override { routeGroup_ = std::move(group); }
  const EndpointHandler& Handler() const { return handler_; }

 private:
  std::optional<server::RouteGroup> routeGroup_;
  EndpointHandler handler_;
};

class CoreFactory {
 public:
  virtual ~CoreFactory() = default;
  virtual void BindRouteEngine(server::RouteGroup group) = 0;
  virtual std::string GetName() const = 0;
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
};

class CoreService : public CoreFactory {
 public:
  CoreService(core::Context& ctx, std::string name, std::shared_ptr<CoreBase> core);
  void BindRouteEngine(server::RouteGroup group) override;
  std::string GetName() const override { return name_; }
  base::Status Start() override { return core_->Start(); }
  void Stop() override { core_->Stop(); }
  const CoreRoute& Route() const { return *route_; }

  base::Status SendMessage(const std::string& name, std::any v) { return ctx_.SendMessage(name, std::move(v)); }
  base::Result<std::any> RecvMessage(const std::string& name) { return ctx_.RecvMessage(name); }
  base::Result<std::any> SendnRecv(const std::string& name, const std::string& reply, std::any v) {
    return ctx_.SendnRecv(reply, name, std::move(v));
  }

 private:
  core::Context& ctx_;
  std::string name_;
  std::shared_ptr<CoreBase> core_;
  std::shared_ptr<CoreRoute> route_;
};

// Adds the module's message channel and makes its (unbound) CoreService.
std::shared_ptr<CoreService> CoreRegister(core::Context& ctx, const std::string& name, std::shared_ptr<CoreBase> core);

class Routekit {
 public:
  Routekit(server::Router router, std::string basePath);
  ~Routekit();

  void Register(const std::string& name, std::shared_ptr<CoreBase> core);
  // Starts the modules in registration order; the first failure ends the loop.
  base::Status Start();
  // Cancels the process context, then stops the modules in registration order.
  void Stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

  // Serves the router on `address` (a unix socket path when `unix`, made with
  // mode 0660, else a loopback "host:port") until the process context ends or
  // SIGINT/SIGTERM arrives, then shuts the server down within 3 s.
  base::Status GracefullyServe(const std::string& address, bool unix);
  void GracefullyShutdown();

  server::RouteGroup& Group() { return group_; }
  const std::vector<std::shared_ptr<CoreService>>& Services() const { return services_; }

 private:
  core::Context& ctx_;
  server::Router router_;
  server::RouteGroup group_;
  std::unique_ptr<server::Server> srv_;
  std::vector<std::shared_ptr<CoreService>> services_;
};

std::unique_ptr<Routekit> BuildWithRouter(server::Router router, const std::string& basePath);

// {"data": v} plus "count" when v is a list (or a byte string).
Resp RespBody(const Json& v);
// {"message": text}
Resp RespErr(const std::string& text);

// Posts the audit event "CU01" ("TagHub") of a tag change the request made;
// a failure is only logged.
void AuditTagChange(const RequestData& rd);
// A list split at `sep` (a comma unless given), items as written (empty ones kept).
std::vector<std::string> SplitList(const std::string& s, char sep = ',');

// ---- JSON file store ----

// The tag hub's JSON state files, each mirrored to "<file>.backup". Paths are
// production paths, relocated through the test seam. Files are written with
// mode 0644 (the main file replaced atomically), missing folders made 0755.
//
// A state file is read only when it is a regular file (a link to one is
// followed) of at most kStateFileLimit bytes holding one JSON object, list or
// null that the reader accepts: a FIFO, a device, a larger file or damaged
// content is never waited on nor held whole. Such a file is set aside as
// "<file>.bad-<UTC time>" (an error line names both) and its backup is read
// instead and copied back as the file; a backup that cannot be used either is
// set aside too and the caller starts from its default. So no save ever writes
// over content that could not be read.
inline constexpr std::size_t kStateFileLimit = std::size_t{32} << 20;

class CoreConfig {
 public:
  // Whether a document read from a file is one the caller can use.
  using Accept = std::function<bool(const Json&)>;
  // The file's content, or "" when neither the file nor its backup can be
  // used (see above), or when the file is missing and no default is given. A
  // missing file is first restored from its backup, else made from the default.
  std::string LoadWithDefault(const std::string& path, const std::optional<Json>& def, const Accept& accept = {});
  // Writes the value (one-space indent) to the file and its backup; returns the bytes.
  base::Result<std::string> UpdateDB(const std::string& path, const Json& value);
  // The same with the document's text already made.
  base::Result<std::string> UpdateDBText(const std::string& path, std::string bytes);
};

CoreConfig& Config();

}  // namespace taghub::routekit
