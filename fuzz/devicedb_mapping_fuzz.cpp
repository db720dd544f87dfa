// The device twin's moves of outside documents: records, selections, masks,
// filters, merges, platform paths and the moves between platform values and
// twin documents.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "zne-core/internal/base/json.hpp"

using devicedb::Json;

// Splits the input at the first NUL into a and b, so one input can drive functions that take two
// texts. Results are dropped: the run looks for crashes and sanitizer reports, not wrong answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = in.find('\0');
  // Without a NUL, cut is npos: a takes the whole input and b is empty.
  std::string a(in.substr(0, cut));
  std::string b(cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1));

  (void)devicedb::maskJSON(a);
  (void)devicedb::AreEqualJSON(a, b);
  (void)devicedb::filter(a, {b, "x.y"});
  (void)devicedb::validConnectionID(a);
  (void)devicedb::checkAPIPath(a);
  auto doc = base::parseJson<Json>(a);
  if (!doc.is_discarded()) {
    (void)devicedb::valueText(doc);
    // Valid JSON need not have the shape of a Setting, so an exception from the conversion is an
    // expected outcome.
    try {
      auto s = doc.get<devicedb::Setting>();
      (void)devicedb::settingText(s);
      (void)devicedb::validateSelections(s.selections, s.properties);
      (void)devicedb::checkTablePaths(s.properties);
      (void)devicedb::listNotSupport(doc, s.selections);
    } catch (const std::exception&) {
    }
    auto other = base::parseJson<Json>(b);
    if (!other.is_discarded()) {
      Json merged = doc;
      devicedb::mergeJSON(merged, other, true);
    }
  }
  devicedb::RelativePath rp;
  // substr from 0 accepts a shorter or empty b, so these fields hold at most 16 and 8 bytes.
  rp.source = b.substr(0, 16);
  rp.reportedPath = "r";
  rp.desiredPath = b.substr(0, 8);
  (void)devicedb::edge2CloudJSON(a, rp);
  (void)devicedb::cloud2EdgeJSON(a, rp);
  (void)devicedb::jsonSet(a, b.substr(0, 16), Json(1));
  return 0;
}
