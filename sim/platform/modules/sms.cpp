// The platform's secret-management service on /run/zne/sms.sock.
//
//   GET    /secrets/keys                         {"data":[key...]}
//   GET    /secrets/keys/<uuid>?download=true    the key's PEM text itself
//   POST   /secrets/keys                         upload form -> {"data": key}
//   PUT    /secrets/keys/<uuid>                  upload form -> {"data": key}
//   DELETE /secrets/keys/<uuid>?sourceName=&displayName=
//   GET    /secrets/certificates                 {"data":[cert...]}
//   GET    /secrets/certificates/<uuid>?download=true  {"data":{"content": PEM}}
//   POST   /secrets/certificates                 upload form -> {"data":[every cert]}
//   PUT    /secrets/certificates/<uuid>          upload form -> {"data":[every cert]}
//   DELETE /secrets/certificates/<uuid>?sourceName=&displayName=
//
// The upload form holds the fields sourceName, displayName, name, rootCA
// ("true"/"false") and the file part "file" named after the secret. The
// secrets live in the property store under the service "sms" (paths
// "/secrets/keys" and "/secrets/certificates"), so tests can seed and read
// them through the control API. A record keeps "displayName", "rootCA" and
// "pem" beside the members the service lists.
#include <atomic>

#include "sim/platform/platform.hpp"
#include "vyrclient/internal/server/server.hpp"

namespace {

constexpr const char* kKeys = "/secrets/keys";
constexpr const char* kCerts = "/secrets/certificates";

std::mutex smsMu;  // one change at a time across both lists

sim::Json listOf(sim::Platform& p, const char* kind) {
  auto v = p.store().get("sms", kind);
  return v && v->is_array() ? *v : sim::Json::array();
}

// The public form of a record (what the lists answer).
sim::Json publicForm(const sim::Json& r, bool key) {
  sim::Json out = {{"id", r.value("id", 0)}, {"uuid", r.value("uuid", "")}, {"name", r.value("name", "")},
                   {"sourceName", r.value("sourceName", "")}};
  if (key)
    out["pem"] = r.value("pem", "");
  else
    out["status"] = r.value("status", "valid");
  return out;
}

sim::Json publicList(const sim::Json& list, bool key) {
  sim::Json out = sim::Json::array();
  for (const auto& r : list) out.push_back(publicForm(r, key));
  return out;
}

std::string idOf(const sim::Exchange& e, const char* kind) {
  std::string prefix = std::string(kind) + "/";
  return e.path.size() > prefix.size() ? e.path.substr(prefix.size()) : std::string();
}

// The upload form as a record, or an error answer.
std::optional<sim::Answer> readForm(const sim::Exchange& e, bool key, sim::Json& rec) {
  auto form = server::parseMultipart(e.header("content-type"), e.body);
  if (!form) return sim::Answer::error(400, "invalid input, err: " + form.error());
  for (const char* f : {"sourceName", "displayName", "name", "rootCA"})
    if (!form->hasField(f)) return sim::Answer::error(400, std::string("invalid input, err: missing field ") + f);
  const server::FormFile* file = form->file("file");
  if (!file) return sim::Answer::error(400, "invalid input, err: missing file part");
  std::string name = form->field("name");
  if (name.empty()) return sim::Answer::error(400, "invalid input, err: empty name");
  if (file->filename != name) return sim::Answer::error(400, "invalid input, err: file name differs from name");
  std::string rootCA = form->field("rootCA");
  if (rootCA != "true" && rootCA != "false") return sim::Answer::error(400, "invalid input, err: rootCA must be true or false");
  if (key && rootCA != "false") return sim::Answer::error(400, "invalid input, err: a key is never a root CA");
  if (file->data.empty()) return sim::Answer::error(400, "invalid input, err: empty file");
  rec["name"] = name;
  rec["sourceName"] = form->field("sourceName");
  rec["displayName"] = form->field("displayName");
  rec["rootCA"] = rootCA == "true";
  rec["pem"] = file->data;
  rec["contentType"] = file->contentType;
  return std::nullopt;
}

sim::Handler handler(sim::Platform& p, const char* kind, bool key) {
  return [&p, kind, key](const sim::Exchange& e) -> sim::Answer {
    std::lock_guard lk(smsMu);
    sim::Json list = listOf(p, kind);
    std::string id = idOf(e, kind);
    auto find = [&](const std::string& uuid) -> sim::Json* {
      for (auto& r : list)
        if (r.value("uuid", "") == uuid) return &r;
      return nullptr;
    };
    if (e.method == "GET" && id.empty()) return sim::Answer::data(publicList(list, key));
    if (e.method == "GET") {
      sim::Json* r = find(id);
      if (!r) return sim::Answer::error(404, "secret not found");
      if (e.param("download") != "true") return sim::Answer::data(publicForm(*r, key));
      if (!key) return sim::Answer::data({{"content", r->value("pem", "")}});
      sim::Answer a;
      a.body = r->value("pem", "");
      a.contentType = "application/octet-stream";
      return a;
    }
    if (e.method == "POST" && id.empty()) {
      sim::Json rec;
      if (auto bad = readForm(e, key, rec)) return *bad;
      static std::atomic<int> next{1};
      int n = next++;
      rec["id"] = n;
      rec["uuid"] = std::string(key ? "key-" : "crt-") + std::to_string(n);
      rec["status"] = "valid";
      list.push_back(rec);
      p.store().put("sms", kind, list);
      return key ? sim::Answer::data(publicForm(rec, true)) : sim::Answer::data(publicList(list, false));
    }
    if (e.method == "PUT" && !id.empty()) {
      sim::Json* r = find(id);
      if (!r) return sim::Answer::error(404, "secret not found");
      sim::Json rec;
      if (auto bad = readForm(e, key, rec)) return *bad;
      for (auto& [k, v] : rec.items()) (*r)[k] = v;
      sim::Json updated = *r;
      p.store().put("sms", kind, list);
      return key ? sim::Answer::data(publicForm(updated, true)) : sim::Answer::data(publicList(list, false));
    }
    if (e.method == "DELETE" && !id.empty()) {
      if (e.param("sourceName").empty()) return sim::Answer::error(400, "invalid input, err: missing sourceName");
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->value("uuid", "") == id) {
          list.erase(it);
          p.store().put("sms", kind, list);
          return sim::Answer::data("deleted");
        }
      return sim::Answer::error(404, "secret not found");
    }
    return sim::Answer::error(405, "method not allowed");
  };
}

}  // namespace

SIM_MODULE(sms) {
  platform.unixService("sms", "/run/zne/sms.sock");
  platform.route("sms", "", "/secrets/keys*", handler(platform, kKeys, true));
  platform.route("sms", "", "/secrets/certificates*", handler(platform, kCerts, false));
}
