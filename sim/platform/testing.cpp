#include "sim/platform/testing.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "sim/platform/platform.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace sim::testing {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, so the error messages below still work when
// there is no log.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// <build>/bin/zne-sim; when the build folder is not known from the
// environment, the nearest bin/zne-sim above the working folder.
std::string simProgram() {
  auto p = seam::testing::binDir() / "zne-sim";
  if (std::filesystem::exists(p)) return p.string();
  // Walks upwards: from /b/x/y it tries /b/x/y/bin/zne-sim, then /b/x/bin/zne-sim, and so on.
  for (auto dir = std::filesystem::current_path(); dir.has_parent_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "bin" / "zne-sim")) return (dir / "bin" / "zne-sim").string();
    // The parent of / is / itself, so has_parent_path() stays true there and the loop would not
    // end without this check.
    if (dir == dir.parent_path()) break;
  }
  return p.string();
}

}  // namespace

std::string Recorded::header(std::string_view name) const {
  std::string key(name);
  // Header names are stored in lower case. The cast to unsigned char is needed because tolower()
  // is undefined for negative char values.
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

void installAuditProfiles() {
  std::filesystem::path dst = seam::path("/etc/zentrel/audit/audit.d");
  std::filesystem::create_directories(dst);
  // Without overwrite_existing the copy throws on the first profile that is already there.
  std::filesystem::copy(std::filesystem::path(VYR_FIXTURES_DIR) / "audit.d", dst,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

Platform::Platform() {
  if (seam::root().empty()) throw std::runtime_error("sim::testing::Platform needs a TempRoot (VYR_ROOT unset)");
  socket_ = seam::path(kControlSocket);
  std::string originsFile = seam::path(kOriginsFile);
  // A file left by an earlier run would pass for readiness and hand out old addresses.
  std::filesystem::remove(originsFile);
  std::string program = simProgram();
  std::string log = seam::path("/zne-sim.log");

  auto pid = proc::Spawn({program, "--parent", std::to_string(getpid())}, {.out = log, .err = log, .append = true});
  if (!pid) throw std::runtime_error(pid.error().message());
  pid_ = *pid;

  auto until = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(originsFile)) {
    int status = 0;
    // Reaps a child that ended early. pid_ is then cleared at once, since the id may come to
    // belong to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("zne-sim ended before it was ready: " + readFile(log));
    }
    if (std::chrono::steady_clock::now() > until) {
      // The destructor does not run when a constructor throws, so the child has to be ended here.
      stop();
      throw std::runtime_error("zne-sim not ready in time: " + readFile(log));
    }
    std::this_thread::sleep_for(5ms);
  }
  origins_ = readFile(originsFile);
  setenv("VYR_ORIGINS", origins_.c_str(), 1);
}

Platform::~Platform() { stop(); }

void Platform::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    // waitpid() gives 0 while the child still runs. After ten seconds SIGKILL follows, which
    // cannot be caught, so the blocking wait then returns.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
    pid_ = -1;
    unsetenv("VYR_ORIGINS");
  }
}

std::string Platform::origin(std::string_view service) {
  Json services = control("GET", "/sim/origins")["services"];
  return services.value(std::string(service), "");
}

Json Platform::control(std::string_view method, std::string_view path, const Json& body) {
  httpc::Options o;
  o.unixSocket = socket_;
  o.timeout = 10s;
  // A null body is sent as no text at all, while an empty object goes out as {}.
  std::string text = body.is_null() ? std::string() : body.dump();
  auto r = httpc::request(method, "http://unix" + std::string(path), {{"Content-Type", "application/json"}}, text, o);
  if (!r) throw std::runtime_error("zne-sim control " + std::string(path) + ": " + r.error().text);
  Json j = Json::parse(r->body, nullptr, false);
  // Success needs all three: status 200, valid JSON and a data member. A 200 with {} throws as
  // well.
  if (r->status != 200 || j.is_discarded() || !j.contains("data"))
    throw std::runtime_error("zne-sim control " + std::string(path) + ": " + std::to_string(r->status) + " " + r->body);
  return j["data"];
}

int Platform::script(const Json& rules) { return control("POST", "/sim/scripts", rules)["ids"][0].get<int>(); }

void Platform::clearScripts() { control("DELETE", "/sim/scripts"); }

void Platform::releaseHeld() { control("POST", "/sim/scripts/release"); }

std::vector<Recorded> Platform::requests(std::string_view service, std::string_view pathPrefix) {
  std::string q = "/sim/requests?service=" + httpc::escape(service, true) + "&path=" + httpc::escape(pathPrefix, true);
  std::vector<Recorded> out;
  for (const auto& r : control("GET", q)) {
    Recorded rec;
    rec.service = r["service"];
    rec.method = r["method"];
    rec.path = r["path"];
    rec.query = r["query"];
    rec.body = r["body"];
    rec.status = r["status"];
    rec.atMs = r.value("atMs", std::int64_t{0});
    for (const auto& [k, v] : r["headers"].items()) rec.headers[k] = v.get<std::string>();
    out.push_back(std::move(rec));
  }
  return out;
}

void Platform::clearRequests() { control("DELETE", "/sim/requests"); }

void Platform::put(std::string_view service, std::string_view path, const Json& value) {
  std::string p(path);
  // The path is appended straight to the service name, so core and a/b need the slash to become
  // core/a/b and not corea/b.
  if (p.empty() || p.front() != '/') p.insert(0, "/");
  control("PUT", "/sim/store/" + std::string(service) + httpc::escape(p, true), value);
}

std::optional<Json> Platform::get(std::string_view service, std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(0, "/");
  try {
    return control("GET", "/sim/store/" + std::string(service) + httpc::escape(p, true));
  } catch (const std::runtime_error&) {
    // Any failed control call ends up here, so an unreachable process looks the same as a missing
    // value.
    return std::nullopt;
  }
}

std::string Platform::token(std::string_view name) {
  return control("GET", "/sim/tokens").value(std::string(name), "");
}

std::string Platform::rotateToken(std::string_view name) {
  return control("POST", "/sim/tokens/rotate", Json{{"name", name}})["token"];
}

void Platform::setToken(std::string_view name, std::string_view token) {
  control("PUT", "/sim/tokens", Json{{"name", name}, {"token", token}});
}

void Platform::forward(std::string_view service, std::string_view prefix, std::string_view to) {
  control("POST", "/sim/forwards", Json{{"service", service}, {"prefix", prefix}, {"to", to}});
}

void Platform::requireToken(std::string_view service, bool on) {
  // Sends for example {"requireToken":{"app":false}}, naming just the one service.
  control("PUT", "/sim/config", Json{{"requireToken", {{std::string(service), on}}}});
}

void Platform::reset() { control("POST", "/sim/reset"); }

}  // namespace sim::testing
