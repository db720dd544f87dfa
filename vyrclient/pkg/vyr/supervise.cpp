// Supervision of the hosted connection: one task per start makes the first
// full connect and every reconnect under the service lock, and the AWS
// connection's status codes become the service's connection state.
#include <stop_token>
#include <thread>

#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace vyr {

namespace {

constexpr const char* kDeleted = "Device is already deleted(code:110)";
constexpr const char* kRetired = "Device is already retired(code:118)";

}  // namespace

base::Context Vyr::attemptContext() {
  std::lock_guard lk(connMu_);
  return ctx_;
}

void Vyr::spawnTask(std::function<void()> fn) {
  std::lock_guard lk(wgMu_);
  ++running_;
  // Tasks that have ended are joined here; the rest when the service goes.
  std::erase_if(tasksOwned_, [](const auto& t) { return t.first->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasksOwned_.emplace_back(ended, std::jthread([this, ended, fn = std::move(fn)] {
    fn();
    std::lock_guard l(wgMu_);
    --running_;
    *ended = true;
    wgCv_.notify_all();
  }));
}

base::Status Vyr::startSupervision(void (Vyr::*task)(base::Context)) {
  base::Context ctx = attemptContext();
  spawnTask([this, task, ctx] {
    (this->*task)(ctx);
    log_.Info("connection handler exit");
  });
  return {};
}

void Vyr::dropHeldConnection() {
  std::unique_ptr<cloud::Connection> old;
  {
    std::lock_guard lk(connMu_);
    old = std::move(cloud_);
  }
  if (!old) return;
  if (auto ok = old->Stop(); !ok) log_.Error("cloud connection stop failed, err:" + ok.error().message());
}

base::Status Vyr::awsconnectionHandler() { return startSupervision(&Vyr::superviseHosted); }

void Vyr::waitNextPass(const base::Context& ctx, std::uint64_t seenSeq, bool leftToAgent) {
  const int delay = setting().connection.retryDelaySec;
  if (delay > 0) {
    ctx.wait_for(seam::scaled(std::chrono::seconds(delay)));
    return;
  }
  // No delay: pass again at once when there is something to do, else wait
  // for the next status change.
  auto s = setting();
  bool idle;
  {
    std::lock_guard lk(mu_);
    idle = leftToAgent || (s.connectionStatus.status == "connected" && !firstConnect_);
  }
  if (!idle) return;
  std::unique_lock lk(seqMu_);
  std::stop_callback wake(ctx.token(), [this] {
    std::lock_guard l(seqMu_);
    seqCv_.notify_all();
  });
  seqCv_.wait(lk, [&] { return ctx.done() || statusSeq_ != seenSeq; });
}

void Vyr::superviseHosted(base::Context ctx) {
  while (!ctx.done()) {
    std::uint64_t seq;
    {
      std::lock_guard lk(seqMu_);
      seq = statusSeq_;
    }
    {
      std::unique_lock lk(mu_);
      if (ctx.done()) return;
      if (setting().connectionStatus.status != "connected" || firstConnect_) {
        updateConnectionStatus("connecting", std::nullopt);
        base::Status r;
        if (firstConnect_) {
          r = connect();
        } else {
          // Only the look-up is under connMu_: a connection is freed only
          // under the service lock (held here), so the handle outlives the
          // call, and StopVYR, sends and the cellular polling need not wait
          // for the connect (StopVYR's stop ends it early).
          cloud::Connection* held = nullptr;
          {
            std::lock_guard c(connMu_);
            held = cloud_.get();
          }
          if (held) r = held->Reconnect();
        }
        if (!r) {
          const std::string text = r.error().message();
          updateConnectionStatus("connectFailure", r.error());
          if (text == kDeleted || text.find("UUID is required") != std::string::npos) {
            spawnTask([this] { deleteThing(true); });
            return;
          }
          if (text == kRetired) {
            spawnTask([this, ctx] { retire(ctx, true); });
            return;
          }
          log_.Infof("reconnect after %d sec ...", setting().connection.retryDelaySec);
        } else {
          renewCerts_ = false;
          firstConnect_ = false;
        }
      }
      std::lock_guard s(seqMu_);
      seq = statusSeq_;
    }
    if (ctx.done()) return;
    waitNextPass(ctx, seq);
  }
}

void Vyr::connectionStatusCallback(int code) {
  if (code == cloud::StatusConnecting) return updateConnectionStatus("connecting", std::nullopt);
  auto err = cloud::GetError(code);
  if (!err) return updateConnectionStatus("disconnect", err.error());
  updateConnectionStatus("connected", std::nullopt);
}

}  // namespace vyr
