/*
 * Adds the "af" and "core-db" command groups to a command line parser. Registration only stores
 * callbacks; they run later, during parsing, and write their results to the given stream, which
 * must therefore outlive the parser's use. The "af" commands go through the Lua function runner,
 * while "core-db" asks the local core service over HTTP.
 */
#include "zne-core/pkg/basics/commands.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/internal/base/json.hpp"

namespace basics {

CLI::App* AddAfCommand(CLI::App& parent, std::ostream& out) {
  CLI::App* af = parent.add_subcommand("af", "appliction framework");
  af->require_subcommand(1);

  CLI::App* list = af->add_subcommand("list", "show support functions");
  list->callback([&out] {
    LuaResult r = Do("GetFunctions", "{}");
    // Ends the command with exit code 1, unlike "exec", which prints the failure inside its JSON.
    if (r.err) throw CLI::RuntimeError(r.err->message(), 1);
    auto j = base::parseJson<nlohmann::json>(r.response);
    // An answer of another shape prints nothing and is not treated as an error.
    if (j.is_discarded() || !j.is_object() || !j.contains("data") || !j["data"].is_array()) return;
    for (const auto& item : j["data"]) out << "- " << (item.is_string() ? item.get<std::string>() : item.dump()) << "\n";
  });

  CLI::App* exec = af->add_subcommand("exec", "exec function");
  // The options bind to these strings by reference and are filled after this function has
  // returned. Locals would be gone by then; the callback's copies of the pointers keep them alive.
  auto func = std::make_shared<std::string>();
  auto req = std::make_shared<std::string>();
  exec->add_option("-f,--func", *func, "function name");
  exec->add_option("-r,--req", *req, "request body");
  exec->callback([&out, func, req] {
    if (func->empty()) throw CLI::RuntimeError("need input function name", 1);
    std::string body = req->empty() ? "{}" : *req;
    LuaResult r = Do(*func, body);
    // The ordered type keeps data, code, error in this order. Fields the answer lacks keep these
    // defaults: {"code":3} prints data null, code 3, error null.
    nlohmann::ordered_json resp = {{"data", nullptr}, {"code", 0}, {"error", nullptr}};
    auto j = base::parseJson<nlohmann::json>(r.response);
    if (!j.is_discarded() && j.is_object()) {
      if (j.contains("data")) resp["data"] = j["data"];
      if (j.contains("code") && j["code"].is_number_integer()) resp["code"] = j["code"];
    }
    // A failure carries no JSON fields of its own: it prints as {}.
    if (r.err) resp["error"] = nlohmann::ordered_json::object();
    out << resp.dump(2) << "\n";
  });
  return af;
}

CLI::App* AddCoreDbCommand(CLI::App& parent, std::ostream& out) {
  CLI::App* db = parent.add_subcommand("core-db", "Core Database");
  db->require_subcommand(1);
  CLI::App* show = db->add_subcommand("show", "show core database content");
  show->callback([&out] {
    base::Logger log = Logger().WithField("origin", "core-db");
    std::string url = seam::origin("http://127.0.0.1:8082") + "/api/v1/core-db";
    httpc::Options o;
    o.closeConnection = true;
    auto r = httpc::request("GET", url, {{"Content-Type", "application/json"}}, {}, o);
    if (!r) {
      // Failures here are only logged and the callback returns normally, so the parser sees no
      // error.
      log.Info("failed to show data, err:" + r.error().text);
      return;
    }
    if (r->status != 200) {
      log.Info("failed to show data, response:" + std::to_string(r->status) + r->body);
      return;
    }
    out << r->body << "\n";
  });
  return db;
}

}  // namespace basics
