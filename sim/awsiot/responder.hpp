#pragma once
// A stand-in for AWS IoT Core's device shadow and jobs services, as a peer
// on an MQTT broker: it answers what a device publishes on the reserved
// "$aws/things/<thing>/..." topics the way AWS IoT documents them.
//
//   Shadows (classic and named), with versions: get -> get/accepted, or
//   get/rejected 404 for a shadow that does not exist; update ->
//   update/accepted (and update/delta while desired and reported differ), or
//   update/rejected for invalid JSON or a version conflict.
//   Jobs: jobs/get, jobs/$next/get, notify-next when the next pending job
//   changes, jobs/<id>/update checking expectedVersion.
//
// Control for tests and demos: set desired state, queue a job, deliver an
// execution again, and read everything the device published.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mqtt {
class async_client;
}

namespace awsiot {

using Json = nlohmann::json;

struct Published {
  std::string topic;
  std::string payload;
};

struct Options {
  std::string serverURI;  // "ssl://127.0.0.1:port" or "tcp://..."
  std::string caFile, certFile, keyFile;
  std::string clientID = "aws-iot-responder";
};

class Responder {
 public:
  explicit Responder(Options o);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Connects (and reconnects after the broker comes back).
  bool Connect(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Control. shadow "" is the classic shadow.
  void SetDesired(const std::string& thing, const std::string& shadow, const Json& desired);
  void SetReported(const std::string& thing, const std::string& shadow, const Json& reported);
  // The shadow document ({"state":{"desired","reported"},"version"}), or null.
  Json Shadow(const std::string& thing, const std::string& shadow) const;
  void QueueJob(const std::string& thing, const std::string& jobID, const Json& jobDocument);
  // Publishes the job's execution on notify-next again, as first delivered.
  void Redeliver(const std::string& thing, const std::string& jobID);
  // The job's status and the updates the device sent for it.
  std::string JobStatus(const std::string& thing, const std::string& jobID) const;
  // The next update of shadow requests is rejected with this code.
  void RejectNextUpdate(int code);

  std::vector<Published> Received() const;
  std::vector<Published> Received(const std::string& topic) const;
  // Waits until `pred` holds for what was received (up to `limit`). The
  // predicate sees the list under the responder's lock: it must not call
  // back into the responder.
  bool WaitFor(const std::function<bool(const std::vector<Published>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct ShadowDoc {
    Json desired = Json::object();
    Json reported = Json::object();
    int64_t version = 0;
  };
  struct Job {
    std::string id;
    Json document;
    std::string status = "QUEUED";
    int64_t versionNumber = 1;
    int64_t executionNumber = 1;
    Json statusDetails;
  };
  struct Thing {
    std::map<std::string, ShadowDoc> shadows;
    std::vector<Job> jobs;
  };

  // A callback of paho's thread runs between these unless the responder is
  // going (false).
  bool enterCallback();
  void leaveCallback();
  void onMessage(const std::string& topic, const std::string& payload);
  void shadowRequest(const std::string& thing, const std::string& shadow, const std::string& op,
                     const std::string& payload);
  void jobRequest(const std::string& thing, const std::vector<std::string>& rest, const std::string& payload);
  void publish(const std::string& topic, const Json& body);
  std::string shadowPrefix(const std::string& thing, const std::string& shadow) const;
  void publishDelta(const std::string& thing, const std::string& shadow, const ShadowDoc& d);
  Json execution(const Job& j, int64_t version) const;
  const Job* nextJob(const Thing& t) const;

  Options o_;
  std::unique_ptr<mqtt::async_client> client_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Thing> things_;
  std::vector<Published> received_;
  int rejectNext_ = 0;
  bool closing_ = false;
  int inCallback_ = 0;
};

// The delta of desired over reported: the members of desired whose values
// differ from reported (objects compared member by member); null when none.
Json Delta(const Json& desired, const Json& reported);
// desired/reported merged the way a shadow update merges: null deletes.
void MergeState(Json& target, const Json& patch);

}  // namespace awsiot
