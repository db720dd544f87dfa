// The application API's tag monitor routes (production port 59000), over the
// data-exchange bus stand-in through taglib:
//
//   GET  /api/v1/tags/monitor/:provider/:source?tags=a,b
//        -> {"count": n, "data": [{"prvdName","srcName","tagName","dataValue","ts","dataType"}]}
//           with the current value of each named tag that the bus holds
//           (names arrive percent-decoded; unknown tags are left out)
//   POST /api/v1/tags/monitor/enable | disable  body {"id": ..., "list": {...}}
//        -> the list is kept (enable) or dropped (disable) under its "id"
//   GET  /api/v1/tags/monitor/enable  -> {"data": {id: list, ...}}
// Scripts (control API) hold or replace any of these answers.
#include <memory>
#include <mutex>

#include "sim/platform/platform.hpp"
#include "taglib/tagf.hpp"

namespace {

std::string hex(const std::vector<uint8_t>& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) out += d[c >> 4], out += d[c & 0xf];
  return out;
}

sim::Json valueOf(int type, const taglib::Value& v) {
  switch (type) {
    case taglib::kBoolean: return taglib::GetBoolean(&v);
    case taglib::kInt8: case taglib::kInt16: case taglib::kInt32: case taglib::kInt64: return taglib::GetInt(&v);
    case taglib::kUint8: case taglib::kUint16: case taglib::kUint32: case taglib::kUint64: return taglib::GetUint(&v);
    case taglib::kFloat: return static_cast<double>(taglib::GetFloat(&v));
    case taglib::kDouble: return taglib::GetDouble(&v);
    case taglib::kString: return taglib::GetStr(&v);
    case taglib::kByteArray: return hex(taglib::GetBytes(&v));
    case taglib::kRaw: return hex(taglib::GetRaw(&v));
    default: return 0;
  }
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

struct State {
  std::mutex mu;
  std::unique_ptr<taglib::Tagf> client;
  sim::Json enabled = sim::Json::object();
};

}  // namespace

SIM_MODULE(tags) {
  auto st = std::make_shared<State>();
  const std::string base = "/api/v1/tags/monitor/";
  platform.route("app", "GET", base + "enable", [st](const sim::Exchange&) {
    std::lock_guard lk(st->mu);
    return sim::Answer::data(st->enabled);
  });
  for (const char* action : {"enable", "disable"}) {
    platform.route("app", "POST", base + action, [st, on = std::string(action) == "enable"](const sim::Exchange& e) {
      auto j = sim::Json::parse(e.body, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("id") || !j["id"].is_string())
        return sim::Answer::error(400, "invalid input, err: expected {\"id\":...,\"list\":...}");
      std::lock_guard lk(st->mu);
      if (on) st->enabled[j["id"].get<std::string>()] = j.value("list", sim::Json::object());
      else st->enabled.erase(j["id"].get<std::string>());
      return sim::Answer::data("ok");
    });
  }
  platform.route("app", "GET", base + "*", [st, base](const sim::Exchange& e) {
    auto parts = split(e.path.substr(base.size()), '/');
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
      return sim::Answer::error(404, "resource not found: " + e.path);
    std::lock_guard lk(st->mu);
    if (!st->client) {
      auto c = taglib::Tagf::NewClient("zne-sim");
      if (!c) return sim::Answer::error(500, c.error().message());
      st->client = std::move(*c);
    }
    auto data = sim::Json::array();
    for (const auto& tag : split(e.param("tags"), ',')) {
      if (tag.empty()) continue;
      auto r = st->client->ReadTag(parts[0] + "/" + parts[1] + "/" + tag);
      if (!r) continue;
      data.push_back({{"prvdName", parts[0]},
                      {"srcName", parts[1]},
                      {"tagName", tag},
                      {"dataValue", valueOf(r->type, r->value)},
                      {"ts", r->ts},
                      {"dataType", std::string(taglib::TypeName(r->type))}});
    }
    return sim::Answer::json(200, sim::Json{{"count", data.size()}, {"data", data}});
  });
}
