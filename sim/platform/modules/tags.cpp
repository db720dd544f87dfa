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
//   GET  /api/v1/tags/list?provider=p -> {"data": ["p/s/t", ...]} the bus's topics (of one provider)
//   POST /api/v1/tags/publish  body {"prvdName","srcName","tagName","dataType","dataValue"}
//        -> the value is provided and published on the bus (type names as taglib names them)
// Scripts (control API) hold or replace any of these answers.
#include <memory>
#include <mutex>
#include <optional>

#include "sim/platform/platform.hpp"
#include "taglib/tagf.hpp"

namespace {

// Gives two lowercase digits per byte, high nibble first, so the bytes 0x1f 0x0a become "1f0a" and
// an empty vector becomes an empty string.
std::string hex(const std::vector<uint8_t>& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) out += d[c >> 4], out += d[c & 0xf];
  return out;
}

// The type code alone picks the getter, so it has to be the code that came with the value. All
// widths of signed integers share one getter, as do the unsigned ones. Byte arrays and raw data go
// out as hex text because JSON has no byte type; an unlisted code yields 0.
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

// Keeps empty pieces: "a,,b" gives "a", "", "b", "p/" gives "p", "", and an empty string gives one
// empty piece. The result is therefore never empty, and callers must check for empty pieces
// themselves.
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

// A bus value from JSON for a type code; none when it does not fit.
std::optional<taglib::Value> busValue(int type, const sim::Json& v) {
  switch (type) {
    case taglib::kBoolean:
      if (v.is_boolean()) return taglib::NewValue(v.get<bool>());
      return std::nullopt;
    case taglib::kInt8: case taglib::kInt16: case taglib::kInt32: case taglib::kInt64:
      // Accepts non-negative numbers too, since the JSON library counts unsigned values as
      // integers. A number written as 3.0 is parsed as floating point and refused.
      if (v.is_number_integer()) return taglib::NewValue(v.get<int64_t>());
      return std::nullopt;
    case taglib::kUint8: case taglib::kUint16: case taglib::kUint32: case taglib::kUint64:
      // The parser stores only non-negative integers as unsigned, so -1 is refused here instead of
      // wrapping to a huge value.
      if (v.is_number_unsigned()) return taglib::NewValue(v.get<uint64_t>());
      return std::nullopt;
    case taglib::kFloat:
      if (v.is_number()) return taglib::NewValue(v.get<float>());
      return std::nullopt;
    case taglib::kDouble:
      if (v.is_number()) return taglib::NewValue(v.get<double>());
      return std::nullopt;
    case taglib::kString:
      if (v.is_string()) return taglib::NewValue(v.get<std::string>());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// One instance is shared by all the tag routes through a shared_ptr, so it lives as long as a
// handler holds it. The mutex must be held for access to the other three members. Both bus
// connections start null and are opened by the first request that needs them.
struct State {
  std::mutex mu;
  std::unique_ptr<taglib::Tagf> client;
  std::unique_ptr<taglib::Tagf> provider;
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
    // The flag is worked out once at registration; the conversion to std::string makes the
    // comparison look at the text, not at pointers.
    platform.route("app", "POST", base + action, [st, on = std::string(action) == "enable"](const sim::Exchange& e) {
      auto j = sim::Json::parse(e.body, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("id") || !j["id"].is_string())
        return sim::Answer::error(400, "invalid input, err: expected {\"id\":...,\"list\":...}");
      std::lock_guard lk(st->mu);
      // Enabling an id again replaces its list, and a missing "list" is kept as an empty object.
      // Disabling an unknown id still answers ok.
      if (on) st->enabled[j["id"].get<std::string>()] = j.value("list", sim::Json::object());
      else st->enabled.erase(j["id"].get<std::string>());
      return sim::Answer::data("ok");
    });
  }
  platform.route("app", "GET", "/api/v1/tags/list", [st](const sim::Exchange& e) {
    std::lock_guard lk(st->mu);
    // The monitor route uses this same client, so whichever runs first opens it. After a failure
    // the pointer stays null and the next request tries again.
    if (!st->client) {
      auto c = taglib::Tagf::NewClient("zne-sim");
      if (!c) return sim::Answer::error(500, c.error().message());
      st->client = std::move(*c);
    }
    // The trailing slash keeps provider "p" from matching "p2/s/t". Without a provider the prefix
    // is empty and matches every topic.
    std::string prefix = e.param("provider").empty() ? "" : e.param("provider") + "/";
    auto out = sim::Json::array();
    for (const auto& t : st->client->GetAllTags())
      if (t.rfind(prefix, 0) == 0) out.push_back(t);
    return sim::Answer::data(out);
  });
  platform.route("app", "POST", "/api/v1/tags/publish", [st](const sim::Exchange& e) {
    auto j = sim::Json::parse(e.body, nullptr, false);
    // Yields an empty string for a body that is not an object, a missing member or one that is not
    // text, so the single check below covers all these cases.
    auto name = [&](const char* k) { return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
    int type = taglib::TypeCodeOf(name("dataType"));
    auto v = j.is_object() && j.contains("dataValue") ? busValue(type, j["dataValue"]) : std::nullopt;
    std::string prv = name("prvdName"), src = name("srcName"), tag = name("tagName");
    if (prv.empty() || src.empty() || tag.empty() || !v)
      return sim::Answer::error(400, "invalid input, err: expected prvdName, srcName, tagName, dataType and a fitting dataValue");
    std::lock_guard lk(st->mu);
    if (!st->provider) {
      auto c = taglib::Tagf::NewClientProv("zne-sim-publisher");
      if (!c) return sim::Answer::error(500, c.error().message());
      st->provider = std::move(*c);
    }
    st->provider->SetTagType(prv + "/" + src + "/" + tag, type, 0);
    if (auto s = st->provider->Publish(prv, src, tag, &*v, type, 0); !s) return sim::Answer::error(400, s.error().message());
    return sim::Answer::data("ok");
  });
  platform.route("app", "GET", base + "*", [st, base](const sim::Exchange& e) {
    // Exactly two non-empty parts must follow the base: "p/s" passes, while "p", "p/" and "p/s/t"
    // get 404.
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
      // A missing "tags" parameter splits into one empty name, which is skipped here, giving count
      // 0 and an empty list.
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
    // The count covers the tags actually read, so it can be lower than the number requested.
    return sim::Answer::json(200, sim::Json{{"count", data.size()}, {"data", data}});
  });
}
