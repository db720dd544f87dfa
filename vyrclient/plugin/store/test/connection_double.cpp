/*
 * Plays a cloud connection against a real hub. Once Connect has registered the client, a receive
 * thread pops its messages, answers the control words and passes everything else to Publish.
 * Publish delivers while the link is up, hands back while a store is registered, and otherwise
 * drops. The mutex guards the three vectors, while the flags and counters are atomics, so a test
 * can poll them during the run.
 */
#include "vyrclient/plugin/store/test/connection_double.hpp"

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/control.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace store::testing {

namespace {
ipc::ClientOptions hubOptions() {
  const auto& s = util::GetCloudSetting();
  ipc::ClientOptions o;
  o.path = s.RemoteCtrlUnixSock;
  o.unixSock = s.UnixSock;
  o.remoteAPIPrefix = s.RemoteAPIPrefix;
  return o;
}
}  // namespace

StoreConnection::StoreConnection(std::string id)
    : id_(std::move(id)), client_(std::make_unique<ipc::Client>(hubOptions())) {}

StoreConnection::~StoreConnection() { Disconnect(); }

base::Status StoreConnection::Connect() {
  auto s = client_->Connect({{"type", "connection"}, {"connectionid", id_}}, std::chrono::seconds(3));
  if (!s) return s;
  recv_ = std::jthread([this](std::stop_token st) { recvLoop(st); });
  return {};
}

// The thread is joined before the client disconnects because recvLoop still uses it. After an
// explicit call, the destructor's second call finds nothing to join.
void StoreConnection::Disconnect() {
  if (recv_.joinable()) {
    recv_.request_stop();
    recv_.join();
  }
  (void)client_->Disconnect();
}

bool StoreConnection::SetUp(bool up) {
  // Set before the hub is told, so messages the hub sends on hearing status 0 are already
  // delivered rather than handed back.
  up_ = up;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (client_->UpdateStatus(up ? 0 : 1, "")) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void StoreConnection::answer(const std::string& word) {
  {
    std::lock_guard g(mu_);
    words_.push_back(word);
  }
  // The word is recorded even when muted, so words() also shows requests that got no answer.
  if (mute) return;
  (void)client_->SendMessageData(ipc::ControlMessage(word));
}

void StoreConnection::Publish(const ipc::MessageData& m) {
  if (up_) {
    std::lock_guard g(mu_);
    delivered_.push_back(m);
    return;
  }
  if (!storing_) {
    ++dropped_;
    return;
  }
  ipc::MessageData back;
  *back.mutable_properties() = m.properties();
  back.set_topic(m.topic());
  back.set_data(m.data());
  back.set_messageid(m.messageid());
  back.set_created(m.created());
  ++handedBack_;
  (void)client_->SendMessageData(back);
}

void StoreConnection::recvLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    auto m = client_->RecvMsg().Pop(st);
    if (!m) return;
    if (ipc::IsRegisterReceiverRequest(&*m)) {
      answer(ipc::kRegisterOk);
      storing_ = true;
    } else if (ipc::IsDeregisterReceiverRequest(&*m)) {
      std::vector<ipc::MessageData> late;
      {
        std::lock_guard g(mu_);
        // Swapped out so that the sends run without the lock; answer() below takes the same
        // non-recursive mutex.
        late.swap(late_);
      }
      for (const auto& l : late) {
        ++handedBack_;
        (void)client_->SendMessageData(l);
      }
      answer(ipc::kDeregisterOk);
      storing_ = false;
    } else if (ipc::IsTerminateRequest(&*m)) {
      answer(ipc::kTerminateOk);
    } else {
      Publish(*m);
    }
  }
}

std::vector<ipc::MessageData> StoreConnection::Delivered() const {
  std::lock_guard g(mu_);
  return delivered_;
}

void StoreConnection::handBackOnDeregister(ipc::MessageData m) {
  std::lock_guard g(mu_);
  late_.push_back(std::move(m));
}

std::vector<std::string> StoreConnection::words() const {
  std::lock_guard g(mu_);
  return words_;
}

}  // namespace store::testing
