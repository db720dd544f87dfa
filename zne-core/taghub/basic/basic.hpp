#pragma once
// The basic API module: the tag list with filter, natural sort and paging,
// direct read and write of one tag through its provider, the provider list and
// the registration of protocol services. Routes under "/api/v1":
//
//   GET  _/tags/devdb, _/tags/prtcl            system / protocol tag lists
//   POST, DELETE, PUT tags/prtcl/update         register, remove, direct call
//   GET, PUT tags/access/:provider/:source/:tag direct read / write
//   GET  tags/list                              ?limit&offset&provider&source&name&order&sort
//   GET  tags/providers
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taglib/tagf.hpp"
#include "zne-core/taghub/providers/providers.hpp"
#include "zne-core/taghub/routekit/routekit.hpp"

namespace taghub::basic {

using routekit::Json;
using routekit::Reply;
using routekit::RequestData;

struct Filter {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::optional<std::string> Provider, Source, Name;
  std::string Order = "default";
  std::optional<std::string> Sort;
};

// The query bound into a Filter and checked; the binder's or checker's text on failure.
base::Result<Filter> BindFilter(const std::optional<routekit::ExtraParams>& query);
// tag2 < tag10, tag < tag0; by prefix first.
int CompareName(const std::string& a, const std::string& b);
// Filtered, sorted and paged; nullopt stands for "no list at all" (JSON null).
std::optional<std::vector<model::Tag>> Page(const Filter& f, std::vector<model::Tag> tags, int64_t* total);

// Decodes one JSON value keeping numbers as written; what follows it is ignored.
base::Result<Json> FormatByNumber(std::string_view bytes);

class Basic : public routekit::CoreBase {
 public:
  explicit Basic(taglib::Tagf* tagf);
  void Index(routekit::CoreRouteBase& route) override;
  void Init(core::Context&) override {}
  base::Status Start() override { return {}; }
  void Stop() override {}

  providers::Providers GetProviderCtl() { return *providers_; }
  std::shared_ptr<device::DevDBIface> GetSystemTagsDB() { return providers_->GetSystemTagsDB(); }

  Reply GetAllTag(RequestData& rd);
  Reply ReadTag(RequestData& rd);
  Reply WriteTag(RequestData& rd);
  Reply PostRegistration(RequestData& rd);
  Reply DelRegistration(RequestData& rd);
  Reply PutUpdateEvent(RequestData& rd);

  // Virtual-tag changes that no route reaches (the monitor module serves
  // virtual tags with the value store kept in step); each posts the audit
  // event "CU01" when it changed something.
  Reply PostVirtualTag(RequestData& rd);    // body: one tag → 200 {"data": tag}
  Reply PutVirtualTag(RequestData& rd);     // body: one tag → 200; 404 when absent
  Reply DelVirtualTag(RequestData& rd);     // body: one tag → 204; 404 when absent
  // :source and :tag, or :source and the query "tags" (a, b, …; failures
  // ignored) → 204; the audit event follows every answer after the source check.
  Reply DeleteVirtualTag(RequestData& rd);

 private:
  std::shared_ptr<providers::Providers> providers_;
};

}  // namespace taghub::basic
