/*
 * Keeps shadows and jobs in memory per thing and answers MQTT requests about them. Messages come
 * in on paho's thread through onMessage, which records them and routes by topic level to
 * shadowRequest or jobRequest. Those change things_ under mu_, copy what the reply needs, unlock,
 * then publish. The control methods work on the same state from other threads under the same
 * mutex. cv_ serves both WaitFor and the destructor's wait for running callbacks. No request
 * arrives before Connect is called.
 */
#include "sim/awsiot/responder.hpp"

#include <mqtt/async_client.h>

#include <chrono>
#include <sstream>

namespace awsiot {

namespace {

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, '/')) out.push_back(part);
  return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Topics the responder itself publishes to.
bool isAnswer(const std::string& topic) {
  for (const char* t : {"/accepted", "/rejected", "/delta", "/documents", "/notify-next", "/notify"}) {
    if (endsWith(topic, t)) return true;
  }
  return false;
}

// Any other status, also one unknown here that a device sent, counts as pending.
bool terminal(const std::string& status) {
  return status == "SUCCEEDED" || status == "FAILED" || status == "REJECTED" || status == "REMOVED" ||
         status == "CANCELED" || status == "TIMED_OUT";
}

}  // namespace

// Members found only in reported are ignored. With desired {"a":1,"b":{"c":2,"d":3}} and reported
// {"a":1,"b":{"c":5,"d":3}}, a is equal and the recursion into b yields {"c":2}, so the result is
// {"b":{"c":2}}.
Json Delta(const Json& desired, const Json& reported) {
  if (!desired.is_object()) return desired == reported ? Json() : desired;
  Json out = Json::object();
  for (auto it = desired.begin(); it != desired.end(); ++it) {
    auto r = reported.is_object() ? reported.find(it.key()) : reported.end();
    if (!reported.is_object() || r == reported.end()) {
      out[it.key()] = it.value();
      continue;
    }
    if (it.value().is_object() && r->is_object()) {
      Json d = Delta(it.value(), *r);
      if (!d.is_null()) out[it.key()] = d;
    } else if (it.value() != *r) {
      out[it.key()] = it.value();
    }
  }
  return out.empty() ? Json() : out;
}

// Merging {"a":null,"c":{"d":1}} into {"a":1,"b":2} gives {"b":2,"c":{"d":1}}. Arrays and scalars
// replace the old value whole.
void MergeState(Json& target, const Json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else if (it.value().is_object()) {
      MergeState(target[it.key()], it.value());
    } else {
      target[it.key()] = it.value();
    }
  }
}

Responder::Responder(Options o) : o_(std::move(o)) {
  client_ = std::make_unique<mqtt::async_client>(o_.serverURI, o_.clientID, mqtt::create_options(MQTTVERSION_3_1_1),
                                                  nullptr);
  // Runs after automatic reconnects as well; the clean session set in Connect leaves the broker
  // without the old subscriptions, so they have to be made again each time.
  client_->set_connected_handler([this](const std::string&) {
    // Never waits here: paho's callback thread.
    if (!enterCallback()) return;
    // In MQTT a leading wildcard does not match topics that start with "$", so "#" alone would
    // miss the shadow and job requests.
    for (const char* t : {"$aws/things/+/shadow/#", "$aws/things/+/jobs/#", "#"}) client_->subscribe(t, 1);
    leaveCallback();
  });
  client_->set_message_callback([this](mqtt::const_message_ptr m) {
    if (!enterCallback()) return;
    if (m) onMessage(m->get_topic(), m->get_payload_str());
    leaveCallback();
  });
}

// Testing closing_ and counting happen under one lock, so the destructor either sees this callback
// in inCallback_ or the callback sees closing_ and stays out.
bool Responder::enterCallback() {
  std::lock_guard g(mu_);
  if (closing_) return false;
  ++inCallback_;
  return true;
}

void Responder::leaveCallback() {
  std::lock_guard g(mu_);
  --inCallback_;
  // Notified with mu_ still held: the destructor cannot leave its wait, and destroy cv_, before
  // this call is over.
  cv_.notify_all();
}

Responder::~Responder() {
  // Paho's thread may call in until the client is gone: from here on its
  // callbacks do nothing, the disconnect also ends automatic reconnects
  // (connected or not), and a callback already running is waited for
  // before the client and then the state go.
  {
    std::lock_guard g(mu_);
    closing_ = true;
  }
  try {
    client_->disable_callbacks();
    client_->disconnect(0)->wait_for(std::chrono::seconds(2));
  } catch (const mqtt::exception&) {
  }
  {
    std::unique_lock g(mu_);
    cv_.wait(g, [this] { return inCallback_ == 0; });
  }
  // Reset by hand because client_ is declared before mu_, cv_ and things_, and members are
  // destroyed in reverse order: left alone, the client would outlive the state its callbacks use.
  client_.reset();
}

// limit applies to the connect and to the subscription separately, so a call can take up to about
// twice that long.
bool Responder::Connect(std::chrono::milliseconds limit) {
  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(std::chrono::seconds(30));
  opts.set_automatic_reconnect(std::chrono::milliseconds(100), std::chrono::seconds(1));
  if (o_.serverURI.rfind("ssl://", 0) == 0) {
    mqtt::ssl_options ssl;
    ssl.set_trust_store(o_.caFile);
    if (!o_.certFile.empty()) ssl.set_key_store(o_.certFile);
    if (!o_.keyFile.empty()) ssl.set_private_key(o_.keyFile);
    ssl.set_enable_server_cert_auth(true);
    opts.set_ssl(std::move(ssl));
  }
  try {
    if (!client_->connect(opts)->wait_for(limit)) return false;
  } catch (const mqtt::exception&) {
    return false;
  }
  // Subscriptions are made by the connected handler; wait for their answers.
  try {
    return client_->subscribe("$aws/things/+/shadow/#", 1)->wait_for(limit);
  } catch (const mqtt::exception&) {
    return false;
  }
}

void Responder::publish(const std::string& topic, const Json& body) {
  try {
    client_->publish(topic, body.dump(), 1, false);
  } catch (const mqtt::exception&) {
  }
}

std::string Responder::shadowPrefix(const std::string& thing, const std::string& shadow) const {
  if (shadow.empty()) return "$aws/things/" + thing + "/shadow";
  return "$aws/things/" + thing + "/shadow/name/" + shadow;
}

void Responder::onMessage(const std::string& topic, const std::string& payload) {
  // The subscriptions also bring back what the responder sent; such messages must not show up in
  // received_ as if a device had published them.
  if (isAnswer(topic)) return;
  {
    std::lock_guard g(mu_);
    // Recorded before the request is handled, so WaitFor can return while the shadow or job is
    // still unchanged and no answer has gone out.
    received_.push_back({topic, payload});
  }
  cv_.notify_all();
  auto parts = split(topic);
  if (parts.size() < 4 || parts[0] != "$aws" || parts[1] != "things") return;
  const std::string& thing = parts[2];
  if (parts[3] == "shadow") {
    // "$aws/things/t1/shadow/get" has 5 levels and means the classic shadow;
    // "$aws/things/t1/shadow/name/cfg/get" has 7, with the name at index 5 and the operation at
    // index 6.
    if (parts.size() == 5) shadowRequest(thing, "", parts[4], payload);
    if (parts.size() == 7 && parts[4] == "name") shadowRequest(thing, parts[5], parts[6], payload);
  } else if (parts[3] == "jobs") {
    jobRequest(thing, std::vector<std::string>(parts.begin() + 4, parts.end()), payload);
  }
}

void Responder::shadowRequest(const std::string& thing, const std::string& shadow, const std::string& op,
                              const std::string& payload) {
  const std::string prefix = shadowPrefix(thing, shadow);
  std::unique_lock g(mu_);
  auto& shadows = things_[thing].shadows;
  if (op == "get") {
    auto it = shadows.find(shadow);
    if (it == shadows.end()) {
      g.unlock();
      publish(prefix + "/get/rejected",
              {{"code", 404},
               {"message", "No shadow exists with name: '" + (shadow.empty() ? thing : shadow) + "'"},
               {"timestamp", nowSec()}});
      return;
    }
    Json state{{"desired", it->second.desired}, {"reported", it->second.reported}};
    Json delta = Delta(it->second.desired, it->second.reported);
    if (!delta.is_null()) state["delta"] = delta;
    Json doc{{"state", state}, {"metadata", Json::object()}, {"version", it->second.version}, {"timestamp", nowSec()}};
    g.unlock();
    publish(prefix + "/get/accepted", doc);
    return;
  }
  if (op != "update") return;
  // Looked at before the payload is parsed, so the forced code wins over invalid JSON and version
  // conflicts. exchange makes it one-shot; a get does not use it up.
  if (rejectNext_ != 0) {
    int code = std::exchange(rejectNext_, 0);
    g.unlock();
    publish(prefix + "/update/rejected", {{"code", code}, {"message", "rejected by control"}, {"timestamp", nowSec()}});
    return;
  }
  Json req = Json::parse(payload, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("state") || !req["state"].is_object()) {
    g.unlock();
    publish(prefix + "/update/rejected",
            {{"code", 400}, {"message", "Payload contains invalid json"}, {"timestamp", nowSec()}});
    return;
  }
  auto& d = shadows[shadow];
  // The check is skipped without an integer version. At stored version 4, a request with 4 passes
  // and makes it 5, while one with 3 gets 409.
  if (req.contains("version") && req["version"].is_number_integer() && req["version"].get<int64_t>() != d.version) {
    g.unlock();
    publish(prefix + "/update/rejected", {{"code", 409}, {"message", "Version conflict"}, {"timestamp", nowSec()}});
    return;
  }
  if (req["state"].contains("desired")) MergeState(d.desired, req["state"]["desired"]);
  if (req["state"].contains("reported")) MergeState(d.reported, req["state"]["reported"]);
  ++d.version;
  // Snapshot taken under the lock: the accepted answer and the delta then carry the same version
  // even if another thread changes the shadow in between.
  ShadowDoc copy = d;
  g.unlock();
  publish(prefix + "/update/accepted",
          {{"state", req["state"]}, {"metadata", Json::object()}, {"version", copy.version}, {"timestamp", nowSec()}});
  publishDelta(thing, shadow, copy);
}

void Responder::publishDelta(const std::string& thing, const std::string& shadow, const ShadowDoc& d) {
  Json delta = Delta(d.desired, d.reported);
  if (delta.is_null()) return;
  publish(shadowPrefix(thing, shadow) + "/update/delta",
          {{"state", delta}, {"metadata", Json::object()}, {"version", d.version}, {"timestamp", nowSec()}});
}

// version comes from the caller since a notification may have to show another one than the job's
// current. Both times are the moment of the call, not stored values.
Json Responder::execution(const Job& j, int64_t version) const {
  return {{"jobId", j.id},
          {"status", j.status},
          {"queuedAt", nowSec()},
          {"lastUpdatedAt", nowSec()},
          {"versionNumber", version},
          {"executionNumber", j.executionNumber},
          {"jobDocument", j.document}};
}

// Queue order decides, and a job in progress still counts: with A IN_PROGRESS and B QUEUED the
// result is A. The pointer goes into t.jobs, so use it only under mu_ and before the vector grows.
const Responder::Job* Responder::nextJob(const Thing& t) const {
  for (const auto& j : t.jobs) {
    if (!terminal(j.status)) return &j;
  }
  return nullptr;
}

// rest holds the levels after "jobs": {"get"}, {"$next","get"} or {"job1","update"}; anything else
// is ignored.
void Responder::jobRequest(const std::string& thing, const std::vector<std::string>& rest,
                           const std::string& payload) {
  const std::string prefix = "$aws/things/" + thing + "/jobs";
  std::unique_lock g(mu_);
  auto& t = things_[thing];
  if (rest.size() == 1 && rest[0] == "get") {
    Json queued = Json::array(), inProgress = Json::array();
    for (const auto& j : t.jobs) {
      if (terminal(j.status)) continue;
      Json s{{"jobId", j.id}, {"queuedAt", nowSec()}, {"versionNumber", j.versionNumber},
             {"executionNumber", j.executionNumber}};
      (j.status == "IN_PROGRESS" ? inProgress : queued).push_back(s);
    }
    g.unlock();
    publish(prefix + "/get/accepted", {{"inProgressJobs", inProgress}, {"queuedJobs", queued}, {"timestamp", nowSec()}});
    return;
  }
  if (rest.size() == 2 && rest[0] == "$next" && rest[1] == "get") {
    Json body{{"timestamp", nowSec()}};
    if (const Job* j = nextJob(t)) body["execution"] = execution(*j, j->versionNumber);
    g.unlock();
    publish(prefix + "/$next/get/accepted", body);
    return;
  }
  if (rest.size() != 2 || rest[1] != "update") return;
  const std::string& id = rest[0];
  auto it = std::find_if(t.jobs.begin(), t.jobs.end(), [&](const Job& j) { return j.id == id; });
  Json req = Json::parse(payload, nullptr, false);
  // Unlocks g, so a caller has to return at once: the job and t are no longer protected.
  auto reject = [&](const char* code, const std::string& message) {
    g.unlock();
    publish(prefix + "/" + id + "/update/rejected", {{"code", code}, {"message", message}, {"timestamp", nowSec()}});
  };
  if (it == t.jobs.end()) return reject("ResourceNotFound", "Job Execution not found");
  if (req.is_discarded() || !req.is_object() || !req.contains("status") || !req["status"].is_string()) {
    return reject("InvalidRequest", "Request is not valid");
  }
  // Optional check: a new job has version 1, an update expecting 1 raises it to 2, and a second
  // one still expecting 1 is refused.
  if (req.contains("expectedVersion") && req["expectedVersion"] != it->versionNumber) {
    return reject("VersionMismatch", "Job Execution version mismatch");
  }
  if (terminal(it->status)) return reject("InvalidStateTransition", "Job Execution is already terminal");
  it->status = req["status"].get<std::string>();
  it->statusDetails = req.value("statusDetails", Json());
  ++it->versionNumber;
  // Looked up after the status change, so a job that has just finished is passed over: with A and
  // B queued, A ending in SUCCEEDED makes B the next.
  const Job* next = nextJob(t);
  Json notify{{"timestamp", nowSec()}};
  if (next) notify["execution"] = execution(*next, next->versionNumber);
  bool done = terminal(it->status);
  g.unlock();
  publish(prefix + "/" + id + "/update/accepted", {{"timestamp", nowSec()}});
  if (done) publish(prefix + "/notify-next", notify);
}

void Responder::SetDesired(const std::string& thing, const std::string& shadow, const Json& desired) {
  ShadowDoc copy;
  {
    std::lock_guard g(mu_);
    auto& d = things_[thing].shadows[shadow];
    MergeState(d.desired, desired);
    ++d.version;
    copy = d;
  }
  publishDelta(thing, shadow, copy);
}

void Responder::SetReported(const std::string& thing, const std::string& shadow, const Json& reported) {
  std::lock_guard g(mu_);
  auto& d = things_[thing].shadows[shadow];
  MergeState(d.reported, reported);
  ++d.version;
}

Json Responder::Shadow(const std::string& thing, const std::string& shadow) const {
  std::lock_guard g(mu_);
  auto t = things_.find(thing);
  if (t == things_.end()) return Json();
  auto s = t->second.shadows.find(shadow);
  if (s == t->second.shadows.end()) return Json();
  return {{"state", {{"desired", s->second.desired}, {"reported", s->second.reported}}}, {"version", s->second.version}};
}

void Responder::QueueJob(const std::string& thing, const std::string& jobID, const Json& jobDocument) {
  Json notify;
  {
    std::lock_guard g(mu_);
    auto& t = things_[thing];
    bool wasIdle = nextJob(t) == nullptr;
    Job j;
    j.id = jobID;
    j.document = jobDocument;
    t.jobs.push_back(j);
    // An earlier job is still pending; this one is announced by jobRequest once those before it
    // are final.
    if (!wasIdle) return;
    notify = {{"timestamp", nowSec()}, {"execution", execution(t.jobs.back(), 1)}};
  }
  publish("$aws/things/" + thing + "/jobs/notify-next", notify);
}

void Responder::Redeliver(const std::string& thing, const std::string& jobID) {
  Json notify;
  {
    std::lock_guard g(mu_);
    auto& t = things_[thing];
    auto it = std::find_if(t.jobs.begin(), t.jobs.end(), [&](const Job& j) { return j.id == jobID; });
    if (it == t.jobs.end()) return;
    // Works on a copy, so the stored job keeps its progress. One at version 3 goes out again as
    // QUEUED with version 1, and an update expecting 1 is then refused as a mismatch.
    Job first = *it;
    first.status = "QUEUED";
    notify = {{"timestamp", nowSec()}, {"execution", execution(first, 1)}};
  }
  publish("$aws/things/" + thing + "/jobs/notify-next", notify);
}

std::string Responder::JobStatus(const std::string& thing, const std::string& jobID) const {
  std::lock_guard g(mu_);
  auto t = things_.find(thing);
  if (t == things_.end()) return "";
  for (const auto& j : t->second.jobs) {
    if (j.id == jobID) return j.status;
  }
  return "";
}

// Applies to the next update of any thing's shadow; a second call overwrites the first and 0
// cancels it.
void Responder::RejectNextUpdate(int code) {
  std::lock_guard g(mu_);
  rejectNext_ = code;
}

std::vector<Published> Responder::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

// Filters a copy taken by the other overload, and takes no lock itself because mu_ is not
// recursive. Topics match exactly, without wildcards.
std::vector<Published> Responder::Received(const std::string& topic) const {
  std::vector<Published> out;
  for (auto& p : Received()) {
    if (p.topic == topic) out.push_back(p);
  }
  return out;
}

bool Responder::WaitFor(const std::function<bool(const std::vector<Published>&)>& pred,
                        std::chrono::milliseconds limit) const {
  std::unique_lock g(mu_);
  // Checked at once and after each notification, so messages received earlier count too; at the
  // limit the predicate's last result is returned.
  return cv_.wait_for(g, limit, [&] { return pred(received_); });
}

}  // namespace awsiot
