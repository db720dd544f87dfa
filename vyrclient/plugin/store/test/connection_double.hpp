#pragma once
// A cloud connection as the store sees it, on the real ExportEngine client
// (type "connection"): answers "register-receiver", "deregister-receiver" and
// "terminate-send", publishes what the hub sends while its link is up and
// hands it back to the hub while a store is registered and the link is down.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyrclient/pkg/ipc/client.hpp"

namespace store::testing {

class StoreConnection {
 public:
  explicit StoreConnection(std::string id);
  ~StoreConnection();

  // Registers with the hub (retrying until it answers) and starts receiving.
  base::Status Connect();
  void Disconnect();

  // The cloud link: reported to the hub as status 0 (up) or 1 (down), told
  // again when a loaded machine answers after the client's deadline.
  bool SetUp(bool up);
  // Sends one message toward the cloud as the connection's send path does.
  void Publish(const ipc::MessageData& m);

  std::vector<ipc::MessageData> Delivered() const;
  int handedBack() const { return handedBack_.load(); }
  int dropped() const { return dropped_.load(); }
  bool storing() const { return storing_.load(); }
  // Control words seen, in order.
  std::vector<std::string> words() const;
  // Stop answering control words (a connection that hangs).
  std::atomic<bool> mute{false};
  // Handed back just before "deregister-ok" is answered (a message that
  // failed while the store was leaving).
  void handBackOnDeregister(ipc::MessageData m);

  ipc::Client& client() { return *client_; }

 private:
  void recvLoop(std::stop_token st);
  void answer(const std::string& word);

  std::string id_;
  std::unique_ptr<ipc::Client> client_;
  std::atomic<bool> up_{false};
  std::atomic<bool> storing_{false};
  std::atomic<int> handedBack_{0};
  std::atomic<int> dropped_{0};
  mutable std::mutex mu_;
  std::vector<ipc::MessageData> delivered_;
  std::vector<std::string> words_;
  std::vector<ipc::MessageData> late_;
  std::jthread recv_;
};

}  // namespace store::testing
