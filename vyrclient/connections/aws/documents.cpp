// The AWS provider and the documents the connection reads and writes.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/connections/aws/limits.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/jsonpath.hpp"

namespace aws {

using Json = nlohmann::json;

namespace {
// Counts the bytes of the serialized object, not those of the raw payload.
constexpr std::size_t kMaxCmdResponseObject = 1024;
}  // namespace

// ---------------------------------------------------------------------------

provider::provider() : log_(util::LogNew().WithField("origin", "aws")) {}

// The size is taken after dumping, so the wrapper and any escapes count. {"data":""} is 11 bytes
// long, so a payload of 1013 plain ASCII characters still fits and one of 1014 is replaced by the
// notice below.
std::string provider::CmdResponse(const std::string& payload, int64_t code) {
  std::string out = Json{{"data", payload}}.dump();
  if (out.size() <= kMaxCmdResponseObject) return out;
  // The notice is JSON text held as a string in "data", so the reader finds the same shape in both
  // cases. The code argument is used in this branch alone.
  std::string text = "{ \"statusCode\": " + std::to_string(code) + ", \"message\": \"response length is too long\" }";
  return Json{{"data", text}}.dump();
}

std::string provider::ConnectionStateStr(int status, int reason) {
  return std::to_string(status) + "," + std::to_string(reason);
}

std::string provider::GetCompleteDesiredKey() { return "state.desired"; }

std::string provider::GetInstallationReportedKey() { return "state.reported.installations"; }

// Passes on the "state" member without its siblings such as a version; text that does not parse,
// or has no "state", gives "".
std::string provider::GetPartialDesired(const std::string& payload) {
  auto j = ParseBounded(payload);
  if (!j || !j->is_object() || !j->contains("state")) return "";
  return TextForm((*j)["state"]);
}

bool provider::IsReportSuccess(int result) { return result == 0; }

std::string provider::MessageErrStr(int code) { return std::to_string(code); }

std::string provider::ReportedFilter(const std::string& reported) {
  auto j = ParseBounded(reported);
  // An object with "dbOnchangeType" is an envelope: its "data" goes on, or "" when there is none.
  // Other text, even if it does not parse, comes back unchanged.
  if (!j || !j->is_object() || !j->contains("dbOnchangeType")) return reported;
  auto it = j->find("data");
  return it == j->end() ? "" : TextForm(*it);
}

base::Status provider::Start() { return {}; }

// ---------------------------------------------------------------------------

std::optional<JobExecution> ParseJobExecution(const std::string& payload) {
  auto j = ParseBounded(payload);
  if (!j || !j->is_object()) return std::nullopt;
  auto ex = j->find("execution");
  if (ex == j->end() || !ex->is_object()) return std::nullopt;
  JobExecution e;
  auto text = [&](const Json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? std::string() : TextForm(*it);
  };
  // A missing or non-numeric value reads as 0.
  auto integer = [&](const char* key) -> int64_t {
    auto it = ex->find(key);
    if (it == ex->end() || !it->is_number()) return 0;
    return it->get<int64_t>();
  };
  e.jobID = text(*ex, "jobId");
  e.executionNumber = integer("executionNumber");
  e.versionNumber = integer("versionNumber");
  // Without a job document the name and payload stay empty, but the execution is still returned so
  // that it can be answered.
  if (auto doc = ex->find("jobDocument"); doc != ex->end() && doc->is_object()) {
    e.name = text(*doc, "name");
    e.payload = text(*doc, "payload");
  }
  return e;
}

std::string JobUpdateDocument(const std::string& response, int64_t executionNumber, int64_t versionNumber) {
  nlohmann::ordered_json d;
  d["status"] = "SUCCEEDED";
  auto details = ParseBounded(response);
  // The round trip through text turns the parsed value into the ordered type. A response that does
  // not parse becomes null.
  d["statusDetails"] = details ? nlohmann::ordered_json::parse(details->dump()) : nlohmann::ordered_json();
  // The service refuses the update when the execution's version has moved on from this number.
  d["expectedVersion"] = versionNumber;
  d["executionNumber"] = executionNumber;
  d["includeJobExecutionState"] = false;
  d["includeJobDocument"] = false;
  d["stepTimeoutInMinutes"] = 1;
  return d.dump();
}

base::Result<std::string> ShadowUpdateDocument(const std::string& reported) {
  auto v = ParseBounded(reported);
  if (!v) return base::fail("invalid JSON");
  Json doc = Json::object();
  // Equal reported and desired values leave no difference for a delta message. {"a":1} becomes
  // {"state":{"desired":{"a":1},"reported":{"a":1}}}.
  doc["state"]["reported"] = *v;
  doc["state"]["desired"] = *v;
  return doc.dump();
}

// ---------------------------------------------------------------------------

JobMemory::JobMemory(std::string path) : path_(std::move(path)) {}

std::deque<std::tuple<std::string, int64_t, std::string>> JobMemory::Parse(const std::string& text) {
  std::deque<std::tuple<std::string, int64_t, std::string>> out;
  auto j = ParseBounded(text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    auto id = e.find("jobId");
    auto n = e.find("executionNumber");
    auto r = e.find("response");
    if (id == e.end() || !id->is_string() || n == e.end() || !n->is_number_integer() || r == e.end() ||
        !r->is_string()) {
      continue;
    }
    out.emplace_back(id->get<std::string>(), n->get<int64_t>(), r->get<std::string>());
    // Drops from the front, the oldest end: of 103 usable entries the 4th to the 103rd remain.
    if (out.size() > kKeep) out.pop_front();
  }
  return out;
}

// Call with mu_ held. The flag is set before the read, so a missing file is tried once and the
// memory then starts empty.
void JobMemory::load() {
  if (loaded_) return;
  loaded_ = true;
  if (auto text = base::readFile(path_)) items_ = Parse(*text);
}

std::optional<std::string> JobMemory::Find(const std::string& jobID, int64_t executionNumber) {
  std::lock_guard g(mu_);
  load();
  for (auto& [id, n, r] : items_) {
    // Both parts must match, so a job started again under a new execution number runs again.
    if (id == jobID && n == executionNumber) return r;
  }
  return std::nullopt;
}

void JobMemory::Remember(const std::string& jobID, int64_t executionNumber, const std::string& response) {
  std::lock_guard g(mu_);
  load();
  // Adds without looking for a duplicate, and Find would return the older one; callers ask Find
  // first.
  items_.emplace_back(jobID, executionNumber, response);
  while (items_.size() > kKeep) items_.pop_front();
  Json out = Json::array();
  for (auto& [id, n, r] : items_) out.push_back({{"jobId", id}, {"executionNumber", n}, {"response", r}});
  // Rewrites the whole file while mu_ is held, readable and writable by its owner alone.
  util::WriteFile(path_, out.dump(), 0600);
}

}  // namespace aws
