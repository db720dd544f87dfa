// Moves between platform values and the twin documents, and the platform and
// URL transfers they need.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vyrclient/internal/util/cloudfolder.hpp"
#include "vyrclient/internal/util/http.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"

#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/base/json.hpp"

namespace devicedb {

namespace jp = base::jsonpath;

// A string comes back without its quotes and null as empty text; numbers, booleans, arrays and
// objects come back as compact JSON. So the string "5" and the number 5 give the same text, and
// the type cannot be told from the result.
std::string valueText(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

namespace {

// Shared by restGet and restSet: sends one request and hands back the text of the answer's data
// member. On failure the text is "{}" beside the error, so a caller that parses it anyway meets an
// empty object. apiMethod serves the messages alone; method is the HTTP verb sent.
TextResult platformCall(const std::string& path, const std::string& apiMethod, const std::string& method,
                        const std::string& body) {
  // A stored record may hold a path from before paths were checked: it is
  // not called.
  if (auto ok = checkAPIPath(path); !ok)
    return {"{}", base::fail(base::sprintf("api request:{%s %s} refused, err:%s", base::clipText(path),
                                           base::clipText(apiMethod), ok.error().message()))};
  auto& setting = util::GetCloudSetting();
  // Without a context of its own the call ends at the platform client's
  // limit (60 s): one call that hangs must not stop the desired dispatcher.
  auto call = [&] { return api::Request(std::nullopt, api::OriginApp, setting.APIToken.get(), method, path, body); };
  auto r = call();
  // The lambda reads the token when it runs, so the repeat goes out with what RefreshToken left in
  // the settings. There is one repeat: a second 401 is not tried again.
  if (r.status == 401) {
    util::RefreshToken();
    r = call();
  }
  if (!r) return {"{}", base::fail(r.errText())};
  auto data = jp::get(r.body, "data");
  if (data.exists()) return {data.str(), {}};
  return {"{}", base::fail(base::sprintf("api request:{%s %s}, result empty", base::clipText(path), base::clipText(apiMethod)))};
}

bool isSecretName(std::string_view key) { return base::isSecretKey(key); }

// Edits the document in place: a scalar under a secret name, be it text, number or boolean,
// becomes "***", while null stays, so a log still shows that the member was unset.
void maskIn(Json& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (isSecretName(k) && !v.is_object() && !v.is_array() && !v.is_null())
        v = "***";
      else
        maskIn(v);
    }
  } else if (j.is_array()) {
    for (auto& v : j) maskIn(v);
  }
}

}  // namespace

// Text that does not parse, such as a cut-off answer, goes through the masking for plain text. A
// parsed document is written anew, so the spacing of the input is lost.
std::string maskJSON(std::string_view text) {
  auto j = base::parseJson<Json>(text);
  if (j.is_discarded()) return base::maskSecrets(text);
  maskIn(j);
  return j.dump();
}

// The verb is fixed to GET whatever method the property's record holds; restSet sends the method
// it is given.
TextResult restGet(const std::string& path, const std::string& method) { return platformCall(path, method, "GET", ""); }

TextResult restSet(const std::string& path, const std::string& method, const std::string& body) {
  return platformCall(path, method, method, body);
}

// With an array at the root the paths apply inside its elements: for two elements and the path
// "id", "0.id" and "1.id" are removed. Text that is not JSON comes back untouched.
std::string filter(std::string text, const std::vector<std::string>& paths) {
  auto doc = base::parseJson<Json>(text);
  if (doc.is_discarded()) return text;
  bool changed = false;
  if (doc.is_array()) {
    std::size_t n = doc.size();
    for (std::size_t i = 0; i < n; ++i)
      for (const auto& p : paths) changed |= jp::removeIn(doc, std::to_string(i) + "." + p);
  } else {
    // The |= runs the removal for each path; a short-circuiting || would stop removing after the
    // first hit.
    for (const auto& p : paths) changed |= jp::removeIn(doc, p);
  }
  // Without a hit the input text itself is returned, its spacing kept.
  return changed ? doc.dump() : text;
}

// Empty text counts as an empty object, so a document can be started from nothing. On error the
// text handed back is the document as it came in.
TextResult jsonSet(const std::string& document, const std::string& path, const Json& value) {
  auto doc = base::parseJson<Json>(document.empty() ? std::string_view("{}") : std::string_view(document));
  if (doc.is_discarded()) return {document, base::fail("invalid json document")};
  if (auto ok = jp::setIn(doc, path, value); !ok) return {document, ok};
  return {doc.dump(), {}};
}

// Picks the value at source and puts it under reportedPath in a new document: with source "on" and
// reportedPath "lamp", {"on":true} becomes {"lamp":true}.
TextResult edge2CloudJSON(const std::string& platformValue, const RelativePath& rp) {
  if (!rp.source.empty()) {
    auto v = jp::get(platformValue, rp.source);
    if (!v.exists()) return {"{}", base::fail(base::sprintf("path:%s, result empty", rp.source))};
    return jsonSet("{}", rp.reportedPath, v.json);
  }
  // Without a source the whole value goes under reportedPath. It is parsed first, since setting
  // the raw text would store it as one JSON string.
  auto whole = base::parseJson<Json>(platformValue);
  if (whole.is_discarded()) return {"{}", base::fail("invalid platform value: not JSON")};
  return jsonSet("{}", rp.reportedPath, whole);
}

// The way back from edge2CloudJSON: with desiredPath "lamp" and source "on", {"lamp":true} becomes
// {"on":true}. Without a source the value's own text is the result, with no object around it.
TextResult cloud2EdgeJSON(const std::string& desiredDoc, const RelativePath& rp) {
  jp::Value v;
  if (!rp.desiredPath.empty()) v = jp::get(desiredDoc, rp.desiredPath);
  if (!v.exists()) return {"{}", base::fail(base::sprintf("path:%s, result empty", rp.desiredPath))};
  if (!rp.source.empty()) return jsonSet("{}", rp.source, v.json);
  return {v.str(), {}};
}

// Objects merge member by member, other values of newer win, and a null in newer overwrites rather
// than deletes. Merging {"a":{"y":2},"b":[2]} into {"a":{"x":1},"b":[1]} gives
// {"a":{"x":1,"y":2},"b":[2]}, or "b":[1,2] with append. The two must be separate documents:
// append would otherwise grow the array it is reading.
void mergeJSON(Json& older, const Json& newer, bool append) {
  if (!older.is_object() || !newer.is_object()) {
    older = newer;
    return;
  }
  for (const auto& [k, v] : newer.items()) {
    auto it = older.find(k);
    if (it == older.end()) {
      older[k] = v;
    } else if (it->is_object() && v.is_object()) {
      mergeJSON(*it, v, append);
    } else if (append && it->is_array() && v.is_array()) {
      for (const auto& e : v) it->push_back(e);
    } else {
      *it = v;
    }
  }
}

// Text that does not parse equals nothing, not even itself, so a broken document reads as a
// difference. Array order counts, and numbers compare by value: 1 equals 1.0.
bool AreEqualJSON(std::string_view a, std::string_view b) {
  // Compared as plain (unordered) values: member order plays no part.
  auto x = base::parseJson<nlohmann::json>(a);
  auto y = base::parseJson<nlohmann::json>(b);
  if (x.is_discarded() || y.is_discarded()) return false;
  return x == y;
}

// Returns the payload to send and the platform's state before it. The payload is laid over the
// current state, so members it does not name keep their values. When the state cannot be read or
// is no object, the payload goes out alone with "{}" as the earlier state.
std::pair<std::string, std::string> genDesiredPayload(const base::Logger& log, const Property& p,
                                                      const std::string& payload) {
  auto pay = base::parseJson<Json>(payload);
  if (pay.is_discarded() || !pay.is_object()) return {payload, "{}"};
  auto cur = restGet(p.source.path, p.source.method);
  if (cur.err) {
    auto state = base::parseJson<Json>(cur.text);
    if (state.is_discarded() || !state.is_object()) return {payload, "{}"};
    // Arrays are replaced, not appended: the same payload sent twice must not lengthen a list.
    mergeJSON(state, pay, false);
    std::string merged = state.dump();
    log.Debugf("property:%s new desired payload:%s", p.name, maskJSON(merged));
    return {merged, cur.text};
  }
  log.Error("get source(api) failed when make generate payload, error: " + cur.err.error().message());
  return {payload, "{}"};
}

namespace {

// A peer that accepts and never answers ends a transfer: the connect is
// bounded, and so is every pause (the answer's first byte included); a
// transfer that moves has no total limit. The connect's limit (the TLS
// handshake included) is not scaled: a handshake takes its time whatever
// the clock of a test.
void peerLimits(httpc::Options& o) {
  o.connectTimeout = std::chrono::seconds(10);
  o.stallTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(60)));
}

}  // namespace

base::Status put(const std::string& body, const std::string& url) {
  if (auto ok = util::HttpsOnly(url); !ok) return ok;
  httpc::Options o;
  o.closeConnection = true;
  peerLimits(o);
  // Of the answer only the start is read: a success is not read at all, a
  // refusal up to kKeptAnswer bytes for its message.
  constexpr std::size_t kKeptAnswer = 4096;
  int status = 0;
  std::string answer;
  // onHeaders stores the code before onChunk needs it, and status outlives a transfer cut short,
  // when r holds an error and no response.
  o.onHeaders = [&](int code, const httpc::HeaderList&) {
    status = code;
    return true;
  };
  o.onChunk = [&](std::string_view chunk) {
    if (status >= 200 && status <= 299) return false;
    // Takes what still fits: with 4000 bytes kept, a chunk of 200 adds 96, and the return below
    // then ends the transfer.
    answer.append(chunk.substr(0, kKeptAnswer - answer.size()));
    return answer.size() < kKeptAnswer;
  };
  auto r = httpc::request("PUT", url, {}, body, o);
  // Returning false from onChunk makes the request end as Aborted. With a status at hand that is
  // the planned early stop, not a failure, and the code decides below.
  if (!r && !(r.error().kind == httpc::Error::Kind::Aborted && status != 0)) return base::fail(r.error().text);
  if (status >= 200 && status <= 299) return {};
  return base::fail(base::sprintf("code: %d, message: %s", status, base::clipText(answer, kKeptAnswer)));
}

std::string cloudFolder() { return util::CloudFolder(); }

std::string safeName(std::string_view p) { return util::SafeFileName(p); }

// On success the file stays on disk and belongs to the caller; on failure it is removed, so a
// returned path names a complete document.
base::Result<std::string> downloadFile(const std::string& url, const std::string& name) {
  if (auto ok = util::HttpsOnly(url); !ok) return base::fail(ok.error());
  auto folder = util::PrivateCloudFolder();
  if (!folder) return base::fail(folder.error());
  std::string path = *folder + "/" + safeName(name);
  auto opened = util::ReplaceExclusive(path);
  if (!opened) return base::fail(opened.error());
  int fd = *opened;
  bool writeFailed = false, tooLarge = false;
  std::size_t written = 0;
  httpc::Options o;
  o.closeConnection = true;
  peerLimits(o);
  // The document is read back whole (base::readFile): nothing beyond that
  // reader's limit is written.
  o.onChunk = [&](std::string_view chunk) {
    // written stays at or below the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 90 written, a chunk of 11 stops the transfer before a byte of it reaches the file.
    if (chunk.size() > base::kReadFileLimit - written) return !(tooLarge = true);
    written += chunk.size();
    while (!chunk.empty()) {
      // write may take part of the chunk, so the loop goes on with the rest; a call interrupted by
      // a signal is repeated.
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        writeFailed = true;
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto r = httpc::request("GET", url, {}, {}, o);
  ::close(fd);
  // The own flags are tested before r: a callback that returns false also makes the request fail,
  // and its abort text would hide the real cause.
  std::string err;
  if (writeFailed)
    err = "write " + path + " failed";
  else if (tooLarge)
    err = base::sprintf("document larger than %d bytes, download stopped", base::kReadFileLimit);
  else if (!r)
    err = r.error().text;
  else if (r->status < 200 || r->status > 299)
    err = base::sprintf("download %s failed, code: %d", url, r->status);
  // The body of an error answer has been written to the file as well, so a bad status removes it
  // like a broken transfer does.
  if (!err.empty()) {
    ::unlink(path.c_str());
    return base::fail(err);
  }
  return path;
}

}  // namespace devicedb
