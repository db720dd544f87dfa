#include "vyrclient/cmd/vyrclientd/hub.hpp"

#include "vyrclient/cmd/vyrclientd/members.hpp"
#include "vyrclient/pkg/remote/worker.hpp"

namespace vyrclientd {

namespace {

class Hub : public Runner {
 public:
  Hub(const base::Context& ctx, base::CancelFunc cancel) : worker_(remote::Manager(ctx)), cancel_(std::move(cancel)) {
    // The members, in this order: the plug-ins "message uploader",
    // "devicedb", "store", "appman" and "apiV1", then the service "vyr"
    // ("VYR App"). Each is added here once its package is part of the build.
    AddMembers(*worker_);
  }
  void Start() override { worker_->Start(remote::ReadyFile()); }
  void Stop() override {
    worker_->Stop();
    cancel_();
  }

 private:
  std::unique_ptr<remote::Worker> worker_;
  base::CancelFunc cancel_;
};

}  // namespace

std::unique_ptr<Runner> HubRunner(const base::Context& ctx, base::CancelFunc cancel) {
  return std::make_unique<Hub>(ctx, std::move(cancel));
}

}  // namespace vyrclientd
