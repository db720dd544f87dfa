// The settings record and its file with backup and factory copies.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace openvpn {

namespace fs = std::filesystem;

namespace {
// Serves both JSON types: ordered_json keeps this member order, while nlohmann::json sorts by key.
// An empty message is left out altogether.
template <class J>
void fill(J& j, const OvpnConfig& c) {
  j = J{{"type", c.type},
        {"version", c.version},
        {"enable", c.enable},
        {"connected", c.connected},
        {"status", c.status},
        {"ready", c.ready},
        {"profile", c.profile},
        {"network",
         J{{"remoteIp", c.network.remoteIp},
           {"localIp", c.network.localIp},
           {"netmask", c.network.netmask},
           {"gateway", c.network.gateway}}}};
  if (c.message.empty()) return;
  // Right after "status", which it explains.
  J out;
  // A new key in an ordered_json goes to the end, so the object is rebuilt member by member to
  // place "message" after "status".
  for (auto it = j.begin(); it != j.end(); ++it) {
    out[it.key()] = *it;
    if (it.key() == "status") out["message"] = c.message;
  }
  j = std::move(out);
}

// The process's plain log with the package's name ahead of the message.
void pkgLog(std::string_view name, std::string_view text) {
  base::plainlog::print("[" + std::string(name) + "] " + std::string(text));
}

// A copy that replaces `to` whole or not at all (never cut by a full device).
bool copyFile(const std::string& from, const std::string& to) {
  auto text = base::readFile(from);
  // An unreadable source ends here before anything is written, so `to` stays as it was.
  return text && util::WriteFile(to, *text, 0644);
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const OvpnConfig& c) { fill(j, c); }
void to_json(nlohmann::json& j, const OvpnConfig& c) { fill(j, c); }

// Absent or null members keep the value already in `c`, so a caller can put defaults there first.
// Decoding goes on after a wrong type, and the error names the first one:
// {"enable":"yes","status":"up"} sets status and fails with "enable". After a failure `c` may thus
// be partly updated.
base::Status decodeConfig(const nlohmann::json& j, OvpnConfig& c) {
  if (!j.is_object()) return base::fail(std::string("json: cannot unmarshal ") + j.type_name() + " into OvpnConfig");
  std::string bad;
  auto text = [&](const nlohmann::json& o, const char* key, std::string& into) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (it->is_string())
      into = it->get<std::string>();
    else if (bad.empty())
      bad = key;
  };
  auto flag = [&](const char* key, bool& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_boolean())
      into = it->get<bool>();
    else if (bad.empty())
      bad = key;
  };
  text(j, "type", c.type);
  text(j, "version", c.version);
  flag("enable", c.enable);
  flag("connected", c.connected);
  text(j, "status", c.status);
  flag("ready", c.ready);
  text(j, "profile", c.profile);
  if (auto it = j.find("network"); it != j.end() && !it->is_null()) {
    if (it->is_object()) {
      text(*it, "remoteIp", c.network.remoteIp);
      text(*it, "localIp", c.network.localIp);
      text(*it, "netmask", c.network.netmask);
      text(*it, "gateway", c.network.gateway);
    } else if (bad.empty()) {
      bad = "network";
    }
  }
  if (!bad.empty()) return base::fail("json: cannot unmarshal member \"" + bad + "\" of OvpnConfig: wrong type");
  return {};
}

std::string configText(const OvpnConfig& c) {
  OvpnConfig stored = c;
  stored.message.clear();  // runtime only
  nlohmann::ordered_json j = stored;
  return j.dump(1, '\t');
}

// Accepts an object, or an array of objects and nulls, empty ones included; a top-level null,
// number or string fails. Member names and types are not checked.
base::Status isJSON(std::string_view text) {
  auto j = base::parseJson<nlohmann::json>(text);
  if (j.is_discarded()) return base::fail("invalid character in JSON text");
  if (j.is_object()) return {};
  if (j.is_array()) {
    for (const auto& e : j)
      if (!e.is_object() && !e.is_null()) return base::fail("json: array element is not an object");
    return {};
  }
  return base::fail(std::string("json: cannot unmarshal ") + j.type_name() + " into object");
}

// Tries the main, backup and factory files in turn, then writes the defaults. The pair is the text
// and its source. The source is empty when the defaults were written; if that write fails, the
// text is empty and the second member is the error.
std::pair<std::string, std::string> LoadPkgConfig(std::string_view name, const std::string& path,
                                                  const OvpnConfig& defaults) {
  // Sets one of the two error strings, depending on whether the read or the JSON check failed. The
  // resets between tries keep an earlier file's error out of the next log line.
  auto attempt = [](const std::string& p, std::string& readErr, std::string& jsonErr) -> std::optional<std::string> {
    auto bytes = base::readFile(p);
    if (!bytes) {
      readErr = bytes.error().message();
      return std::nullopt;
    }
    if (auto ok = isJSON(*bytes); !ok) {
      jsonErr = p + ": " + ok.error().message();
      return std::nullopt;
    }
    return *bytes;
  };
  std::string readErr, jsonErr;
  if (auto b = attempt(path, readErr, jsonErr)) return {*b, "main config"};
  // A main file that is there but cannot be read is kept, never copied over.
  std::error_code ec;
  // symlink_status examines the link itself, so a dangling link counts as present and is set aside
  // as well.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    auto aside = util::SetAside(path);
    pkgLog(name, aside ? "main config kept as " + *aside + "\n" : aside.error().message() + "\n");
  }
  pkgLog(name, base::sprintf("main config load error: %v,%v, try load backup\n", readErr, jsonErr));
  readErr.clear();
  jsonErr.clear();
  if (auto b = attempt(path + ".backup", readErr, jsonErr)) {
    // Restores the main file for the next load. The result is not needed here: the text in hand is
    // returned even when the copy fails.
    copyFile(path + ".backup", path);
    return {*b, "backup config"};
  }
  pkgLog(name, base::sprintf("backup config load error: %v,%v, try load factory\n", readErr, jsonErr));
  readErr.clear();
  jsonErr.clear();
  if (auto b = attempt(path + ".factory", readErr, jsonErr)) {
    copyFile(path + ".factory", path);
    return {*b, "factory config"};
  }
  std::string text = configText(defaults);
  if (text.empty()) return {"", "incorrect config"};
  // The factory copy is written first and the main file is made from it, so a failure here returns
  // before the main file is written.
  if (auto ok = util::WriteFile(path + ".factory", text, 0644); !ok) return {"", ok.error().message()};
  copyFile(path + ".factory", path);
  return {text, ""};
}

// The backup follows the main file, so a failed main write leaves the previous backup in place.
// The status returned is that of the main write.
base::Status SavePkgConfig(std::string_view name, const std::string& path, std::string_view bytes) {
  if (auto ok = util::WriteFile(path, bytes, 0644); !ok) {
    // The main file was not touched: it keeps the settings it had.
    base::plainlog::print("update main config failed");
    return ok;
  }
  copyFile(path, path + ".backup");
  return {};
}

// An existing file keeps its text, and `text` goes into a new one; the mode is applied in both
// cases.
base::Status createFileIfNotFound(const std::string& path, std::string_view text, mode_t mode) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    auto dir = fs::path(path).parent_path();
    if (!dir.empty()) {
      if (auto ok = util::MakeDirs(dir.string(), 0755); !ok) return ok;
    }
    if (auto ok = util::WriteFile(path, text, mode); !ok) return ok;
  }
  if (::chmod(path.c_str(), mode) != 0) return base::fail(base::errnoError("chmod", path, errno).message());
  return {};
}

// Returns the status, the output and the exit code, which is 0 on success. A failure is logged
// whether or not `verbose` is set. The background context sets no deadline, so the call blocks
// until proc::Exec returns.
std::tuple<base::Status, std::string, int> DoCmd(std::string_view prefix, const std::vector<std::string>& argv,
                                                 bool verbose) {
  auto tag = prefix.empty() ? std::string() : "*" + std::string(prefix) + "* ";
  if (verbose) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    base::plainlog::print(tag + "exec : " + line);
  }
  auto r = proc::Exec(base::Context::Background(), argv);
  if (!r.ok()) {
    base::plainlog::print(tag + base::sprintf("exec error: %s\n", r.output));
    return {base::fail(*r.err), r.output, r.exitCode};
  }
  if (verbose && !r.output.empty()) base::plainlog::print(tag + base::sprintf("exec output : \n%s\n", r.output));
  return {base::Status{}, r.output, 0};
}

}  // namespace openvpn
