/*
 * Turns tag requests into calls on a shared provider registry and its results into HTTP replies. A
 * list request is bound into a checked filter, the system, protocol and virtual tags are gathered
 * in that order, and the result is filtered, sorted and cut to a page. Direct reads and writes
 * pass the provider's JSON through with its numbers as written. Changes to virtual tags force the
 * provider name to "virtual" before they reach the registry, and post an audit event afterwards.
 */
#include "zne-core/internal/base/json.hpp"
#include "zne-core/taghub/basic/basic.hpp"

#include <algorithm>
#include <charconv>

namespace taghub::basic {

namespace {

// A plain char pointer: joining it with a string literal needs one side made a std::string first.
const char* kPrefix = "invalid input, err: ";

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative char values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using routekit::SplitList;

// The body's tag as a virtual one; the decoder's text on failure.
base::Result<model::Tag> virtualTag(const std::string& body) {
  Json j;
  try {
    // The parser reports bad input by throwing; the catch turns that into a failed Result, so no
    // exception leaves through a handler.
    j = base::parseJsonOrThrow<Json>(body);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  auto t = model::TagFromJson(j);
  if (!t) return base::fail(t.error());
  // Overwrites whatever provider the body named, so these operations cannot touch another
  // provider's tags.
  t->PrvdName = "virtual";
  return t;
}

// A failed update or removal: 404 when the tag is not there, else 500.
Reply changeFailed(const base::Error& e) {
  // The case is chosen by message text, so this string must stay equal to the one the provider
  // layer returns.
  return Reply{e.message() == "tag not exist" ? 404 : 500, routekit::RespErr(e.message())};
}

// True when the field contains one of the items, ignoring case: "sys" matches "system", but
// "systems" does not. An empty item is found in any field, so a list such as "sys,,zz" lets
// everything through; an empty vector matches nothing.
bool anyIn(const std::vector<std::string>& items, const std::string& field) {
  std::string f = upper(field);
  for (const auto& i : items)
    if (f.find(upper(i)) != std::string::npos) return true;
  return false;
}

// The field name goes in twice: ("Limit", "min") gives "Key: 'Filter.Limit' Error:Field validation
// for 'Limit' failed on the 'min' tag".
base::Error ruleError(const char* field, const char* tag) {
  return base::Error(std::string("Key: 'Filter.") + field + "' Error:Field validation for '" + field +
                     "' failed on the '" + tag + "' tag");
}

// The answer must be a JSON object. Bytes that do not parse, or that hold an array or a bare
// value, become a 400 even though the provider call itself succeeded.
Reply respRaw(const std::string& bytes) {
  auto j = FormatByNumber(bytes);
  if (!j) return Reply{400, routekit::RespErr(j.error().message())};
  if (!j->is_object()) return Reply{400, routekit::RespErr("json: cannot unmarshal into Go value of type map[string]interface {}")};
  return Reply{200, *j};
}

// An absent parameter and an empty one both come back as "", so callers need just one emptiness
// check.
std::string param(const RequestData& rd, const char* name) {
  if (!rd.Param) return {};
  auto it = rd.Param->find(name);
  return it == rd.Param->end() ? std::string() : it->second;
}

// An unknown tag gives 404 with the bare message; other provider errors give 400 with the prefix.
// A successful answer still has to pass respRaw.
Reply providerAnswer(const fieldbus::Answer& a) {
  if (a.err) {
    if (a.err->message() == "tag not exist") return Reply{404, routekit::RespErr(a.err->message())};
    return Reply{400, routekit::RespErr(kPrefix + a.err->message())};
  }
  return respRaw(a.body);
}

}  // namespace

base::Result<Json> FormatByNumber(std::string_view bytes) { return core::ParseKeepNumbers(bytes, false); }

// Reports one failure at a time: number parsing comes first, then the rules in the order below. So
// "limit=x&offset=-1" fails on the limit's syntax, not on the offset's range.
base::Result<Filter> BindFilter(const std::optional<routekit::ExtraParams>& query) {
  Filter f;
  // Keeps "not given" (nullopt) apart from "given but empty" (""), which the min rules below
  // refuse. When a key is repeated, its first value counts.
  auto first = [&](const char* key) -> std::optional<std::string> {
    if (!query) return std::nullopt;
    auto it = query->find(key);
    if (it == query->end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  for (auto [key, field] : {std::pair{"limit", &f.Limit}, {"offset", &f.Offset}}) {
    if (auto v = first(key)) {
      int64_t n = 0;
      // from_chars stops at the first character it cannot use, so the end pointer is compared too:
      // "12x" reads 12 but is refused. It takes a minus sign but no plus or leading space; "-1"
      // therefore parses and is turned down later by the min rule.
      auto r = std::from_chars(v->data(), v->data() + v->size(), n);
      if (v->empty() || r.ec != std::errc() || r.ptr != v->data() + v->size())
        return base::fail("strconv.ParseInt: parsing \"" + *v + "\": " +
                          (r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      *field = n;
    }
  }
  f.Provider = first("provider");
  f.Source = first("source");
  f.Name = first("name");
  if (auto v = first("order")) f.Order = *v;
  f.Sort = first("sort");
  if (f.Limit < 0) return base::fail(ruleError("Limit", "min"));
  if (f.Offset < 0) return base::fail(ruleError("Offset", "min"));
  if (f.Provider && f.Provider->empty()) return base::fail(ruleError("Provider", "min"));
  if (f.Source && f.Source->empty()) return base::fail(ruleError("Source", "min"));
  if (f.Name && f.Name->empty()) return base::fail(ruleError("Name", "min"));
  // Order starts as "default", so leaving the key out passes, while "order=" sets an empty text
  // and fails.
  if (f.Order != "provider" && f.Order != "source" && f.Order != "name" && f.Order != "default")
    return base::fail(ruleError("Order", "oneof"));
  if (f.Sort && *f.Sort != "asc" && *f.Sort != "desc") return base::fail(ruleError("Sort", "oneof"));
  return f;
}

// Splits each name into a prefix and its trailing digits. For "tag2" and "tag10" the prefixes are
// equal and "2" is shorter than "10", so the result is -1. Zero means equal in value, not
// identical text: "t007" and "t7" compare equal.
int CompareName(const std::string& a, const std::string& b) {
  auto splitTag = [](const std::string& s) {
    size_t i = s.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
    std::string prefix = s.substr(0, i);
    std::string digits = s.substr(i);
    // Compare numbers by value without overflow: strip leading zeros, then by length and text.
    size_t nz = digits.find_first_not_of('0');
    // "007" becomes "7", and "000" becomes "0" rather than an empty text, so a zero still counts
    // as a number.
    std::string num = digits.empty() ? "" : (nz == std::string::npos ? "0" : digits.substr(nz));
    return std::pair{prefix, std::pair{digits.empty(), num}};
  };
  auto [pa, na] = splitTag(a);
  auto [pb, nb] = splitTag(b);
  if (pa != pb) return pa < pb ? -1 : 1;
  // A name without trailing digits counts as -1: before every number.
  if (na.first != nb.first) return na.first ? -1 : 1;
  // Without leading zeros the longer number is the larger one; at equal length the text order is
  // the numeric order.
  if (na.second.size() != nb.second.size()) return na.second.size() < nb.second.size() ? -1 : 1;
  return na.second < nb.second ? -1 : (na.second > nb.second ? 1 : 0);
}

// Limit and Offset must not be negative, which BindFilter ensures. The total is the number of tags
// after filtering but before paging.
std::optional<std::vector<model::Tag>> Page(const Filter& f, std::vector<model::Tag> tags, int64_t* total) {
  bool filtered = f.Provider || f.Source || f.Name;
  // Taken before filtering, since an input that was empty from the start and one emptied by the
  // filter give different results below.
  bool none = tags.empty();
  if (filtered) {
    std::vector<model::Tag> kept;
    for (auto& t : tags) {
      // The items of one filter are alternatives, but a tag has to pass all the filters given:
      // "name=t1,x&source=S" wants t1 or x, and source s.
      if (f.Provider && !anyIn(SplitList(*f.Provider), t.PrvdName)) continue;
      if (f.Source && !anyIn(SplitList(*f.Source), t.SrcName)) continue;
      if (f.Name && !anyIn(SplitList(*f.Name), t.TagName)) continue;
      kept.push_back(std::move(t));
    }
    tags = std::move(kept);
  }
  // Order has an effect only together with Sort; without it the tags keep the order they came in.
  if (f.Sort) {
    bool desc = *f.Sort == "desc";
    auto less = [&](const model::Tag& x, const model::Tag& y) {
      // The named orders compare plain text, so "t10" comes before "t2". The default order goes by
      // provider, then source, then tag name, each in natural order, so "t2" comes first.
      int c = 0;
      if (f.Order == "provider")
        c = x.PrvdName.compare(y.PrvdName);
      else if (f.Order == "source")
        c = x.SrcName.compare(y.SrcName);
      else if (f.Order == "name")
        c = x.TagName.compare(y.TagName);
      else if (x.PrvdName != y.PrvdName)
        c = CompareName(x.PrvdName, y.PrvdName);
      else if (x.SrcName == y.SrcName)
        c = CompareName(x.TagName, y.TagName);
      else
        c = CompareName(x.SrcName, y.SrcName);
      // Equal tags must give false in both directions, as std::sort requires; negating the
      // ascending result would break that.
      return desc ? c > 0 : c < 0;
    };
    std::sort(tags.begin(), tags.end(), less);
  }
  *total = static_cast<int64_t>(tags.size());
  // With 5 matches, offset 5 gives an empty list. Offset 0 is let past even when nothing matched,
  // so that the next check can choose between null and an empty list.
  if (f.Offset >= *total && f.Offset > 0) return std::vector<model::Tag>{};
  if (none && !filtered) return std::nullopt;
  auto begin = tags.begin() + f.Offset;
  // Offset is below total here; a limit beyond what is left takes the rest
  // (offset + limit could overflow).
  auto end = f.Limit == 0 || f.Limit >= *total - f.Offset ? tags.end() : begin + f.Limit;
  return std::vector<model::Tag>(begin, end);
}

Basic::Basic(taglib::Tagf* tagf) : providers_(std::make_shared<providers::Providers>(tagf)) {}

// The handlers capture this, so the object must live as long as the routes can be called.
void Basic::Index(routekit::CoreRouteBase& r) {
  using routekit::GET, routekit::POST, routekit::PUT, routekit::DELETE;
  r.SetEndpointHandler(GET, "_/tags/devdb", [this](RequestData&) {
    return Reply{200, routekit::RespBody(model::ToJson(providers_->GetTagList("system")))};
  });
  r.SetEndpointHandler(GET, "_/tags/prtcl", [this](RequestData&) {
    return Reply{200, routekit::RespBody(model::ToJson(providers_->GetTagList("protocol")))};
  });
  r.SetEndpointHandler(POST, "tags/prtcl/update", [this](RequestData& rd) { return PostRegistration(rd); });
  r.SetEndpointHandler(DELETE, "tags/prtcl/update", [this](RequestData& rd) { return DelRegistration(rd); });
  r.SetEndpointHandler(PUT, "tags/prtcl/update", [this](RequestData& rd) { return PutUpdateEvent(rd); });
  r.SetEndpointHandler(GET, "tags/access/:provider/:source/:tag", [this](RequestData& rd) { return ReadTag(rd); });
  r.SetEndpointHandler(PUT, "tags/access/:provider/:source/:tag", [this](RequestData& rd) { return WriteTag(rd); });
  r.SetEndpointHandler(GET, "tags/list", [this](RequestData& rd) { return GetAllTag(rd); });
  r.SetEndpointHandler(GET, "tags/providers", [this](RequestData&) {
    return Reply{200, routekit::RespBody(providers_->GetProviders())};
  });
}

Reply Basic::GetAllTag(RequestData& rd) {
  auto f = BindFilter(rd.Query);
  if (!f) return Reply{400, routekit::RespErr(f.error().message())};
  // The order of gathering is visible to the client when no sort is asked for: system, then
  // protocol, then virtual tags.
  std::vector<model::Tag> all = providers_->GetTagList("system");
  // With a provider filter only the protocols serving a provider it names are asked.
  fieldbus::FieldbusCtrl::ProviderFilter named;
  // The split items are moved into the closure, so the filter does not depend on a temporary. Page
  // still checks each tag afterwards, as one protocol may serve several providers.
  if (f->Provider)
    named = [items = SplitList(*f->Provider)](const std::vector<std::string>& providers) {
      return std::any_of(providers.begin(), providers.end(), [&](const std::string& p) { return anyIn(items, p); });
    };
  for (auto& t : providers_->GetProtocolTags(named)) all.push_back(std::move(t));
  for (auto& t : providers_->GetTagList("virtual")) all.push_back(std::move(t));
  int64_t total = 0;
  auto page = Page(*f, std::move(all), &total);
  Json data = page ? model::ToJson(*page) : Json(nullptr);
  // count is the size of this page and total the number of matches: offset 1 and limit 2 over 5
  // tags give 2 and 5.
  return Reply{200, Json{{"count", page ? page->size() : 0}, {"data", data}, {"limit", f->Limit},
                         {"offset", f->Offset}, {"total", total}}};
}

Reply Basic::ReadTag(RequestData& rd) {
  model::AccessData a{param(rd, "provider"), param(rd, "source"), param(rd, "tag")};
  if (a.Prvd.empty() || a.Source.empty() || a.Tag.empty())
    return Reply{400, routekit::RespErr(std::string(kPrefix) + "provider, source or tag name is empty")};
  return providerAnswer(providers_->ReadTag(a));
}

Reply Basic::WriteTag(RequestData& rd) {
  std::string prv = param(rd, "provider"), src = param(rd, "source"), tag = param(rd, "tag");
  if (prv.empty() || src.empty() || tag.empty())
    return Reply{400, routekit::RespErr(std::string(kPrefix) + "provider, source or tag name is empty")};
  // Parsed with numbers kept as written, so a value such as 18446744073709551615 reaches the
  // provider with all its digits.
  auto j = FormatByNumber(rd.Body);
  if (!j) return Reply{400, routekit::RespErr(kPrefix + j.error().message())};
  auto a = model::AccessDataFromJson(*j);
  if (!a) return Reply{400, routekit::RespErr(kPrefix + a.error().message())};
  // The path decides which tag is written; names in the body are replaced.
  a->Prvd = prv;
  a->Source = src;
  a->Tag = tag;
  return providerAnswer(providers_->WriteTag(*a));
}

Reply Basic::PostRegistration(RequestData& rd) {
  if (auto st = providers_->Register(rd.Body); !st) return Reply{400, routekit::RespErr(st.error().message())};
  // The raw request bytes are echoed as a binary value, not as parsed JSON.
  return Reply{200, routekit::RespBody(Json::binary(std::vector<std::uint8_t>(rd.Body.begin(), rd.Body.end())))};
}

Reply Basic::DelRegistration(RequestData& rd) {
  if (auto st = providers_->Unregister(rd.Body); !st) return Reply{400, routekit::RespErr(st.error().message())};
  return Reply{200, routekit::RespBody(Json::binary(std::vector<std::uint8_t>(rd.Body.begin(), rd.Body.end())))};
}

Reply Basic::PutUpdateEvent(RequestData& rd) {
  auto a = providers_->UpdateEvent(rd.Body);
  // Unlike a direct read or write, an error here is always 400 and carries the bare message.
  if (a.err) return Reply{400, routekit::RespErr(a.err->message())};
  return respRaw(a.body);
}

}  // namespace taghub::basic

namespace taghub::basic {

Reply Basic::PostVirtualTag(RequestData& rd) {
  auto t = virtualTag(rd.Body);
  if (!t) return Reply{400, routekit::RespErr(kPrefix + t.error().message())};
  // Validation comes before the registry call, so a tag with an unknown data type is never stored.
  if (auto st = model::ValidateTag(*t); !st) return Reply{400, routekit::RespErr(kPrefix + st.error().message())};
  if (auto st = providers_->AddTag(*t); !st) return Reply{400, routekit::RespErr(kPrefix + st.error().message())};
  routekit::AuditTagChange(rd);
  return Reply{200, Json{{"data", model::ToJson(*t)}}};
}

Reply Basic::PutVirtualTag(RequestData& rd) {
  auto t = virtualTag(rd.Body);
  if (!t) return Reply{400, routekit::RespErr(kPrefix + t.error().message())};
  if (auto st = model::ValidateTag(*t); !st) return Reply{400, routekit::RespErr(kPrefix + st.error().message())};
  // An absent tag gives 404 here, whereas a failed add is always 400.
  if (auto st = providers_->UpdateTag(*t); !st) return changeFailed(st.error());
  routekit::AuditTagChange(rd);
  return Reply{200, Json{{"data", model::ToJson(*t)}}};
}

Reply Basic::DelVirtualTag(RequestData& rd) {
  auto t = virtualTag(rd.Body);
  if (!t) return Reply{400, routekit::RespErr(kPrefix + t.error().message())};
  // The tag is not validated: source and tag name are enough to find it, so a body without a data
  // type is accepted.
  if (auto st = providers_->DeleteTag(*t); !st) return changeFailed(st.error());
  routekit::AuditTagChange(rd);
  return Reply{204, std::nullopt};
}

Reply Basic::DeleteVirtualTag(RequestData& rd) {
  std::string src = param(rd, "source"), tag = param(rd, "tag");
  if (src.empty()) return Reply{400, routekit::RespErr(std::string(kPrefix) + "source is required")};
  Reply reply{204, std::nullopt};
  // A tag in the path wins over the query list. With neither, nothing is deleted and the answer
  // stays 204.
  if (!tag.empty()) {
    if (auto st = providers_->DeleteTag(model::Tag{"virtual", src, tag}); !st) reply = changeFailed(st.error());
  } else if (rd.Query && rd.Query->contains("tags")) {
    for (const auto& name : SplitList(rd.Query->at("tags").front()))
      (void)providers_->DeleteTag(model::Tag{"virtual", src, name});  // each on its own; failures ignored
  }
  routekit::AuditTagChange(rd);
  return reply;
}

}  // namespace taghub::basic
