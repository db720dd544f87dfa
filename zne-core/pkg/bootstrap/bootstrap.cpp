/*
 * Boots a list of phases on a background task while the thread that called Boot waits for a
 * signal, then takes them down again. The boot task goes through the phases in order, running a
 * kept child process or making and starting services, then calls the hooks and creates the ready
 * file. Boot takes one signal from pending_ and calls Stop, which runs the pre-stop hooks, joins
 * the tasks and walks phases_ backwards. Failures returned as a status are logged and passed over;
 * an exception in the boot task is turned into a SIGTERM, so it leads to the same shutdown.
 */
#include "zne-core/pkg/bootstrap/bootstrap.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "zne-core/internal/base/signals.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/pkg/file/file.hpp"

namespace bootstrap {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDump = "******** PANIC DUMP STACK *****************************************************************";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

base::Logger runnerLog() { return basics::Logger().WithField("origin", "bootstrap"); }

// For log lines only: {"/bin/sh", "-c"} becomes "[/bin/sh -c]", with no quoting of arguments that
// contain spaces.
std::string commandText(const std::vector<std::string>& cmds) {
  std::string out = "[";
  for (std::size_t i = 0; i < cmds.size(); ++i) out += (i ? " " : "") + cmds[i];
  return out + "]";
}

}  // namespace

// ---- Process ----

Process::Process(std::string name, std::vector<std::string> cmds, std::string readyFd)
    : name_(std::move(name)),
      readyFd_(readyFd.empty() ? std::string() : seam::path(readyFd)),
      cmds_(std::move(cmds)),
      log_(runnerLog().WithField("process", name_)) {
  // The context hangs off Background, not off the runner's context, so cancelling the runner does
  // not end the child; Process::Stop or the destructor does.
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

// Cancelling comes first, or the join would wait on a keeper that goes on restarting its child.
// The join is explicit because log_ is declared after keeper_ and so is destroyed before it, while
// the keeper still logs.
Process::~Process() {
  cancel_();
  if (keeper_.joinable()) keeper_.join();
}

bool Process::Ready() const {
  std::lock_guard lk(mu_);
  return ready_;
}

pid_t Process::Pid() const {
  std::lock_guard lk(mu_);
  return pid_;
}

void Process::Run() {
  if (!readyFd_.empty()) {
    // A ready file left by an earlier run would end the wait below at once.
    std::error_code ec;
    std::filesystem::remove_all(readyFd_, ec);
  }
  keeper_ = std::jthread([this] { keeper(); });
  if (readyFd_.empty()) return;
  while (!file::FileExists(readyFd_)) {
    {
      // Without this check a child that never started would leave Run polling for a file nobody
      // creates.
      std::lock_guard lk(mu_);
      if (keeperEnded_) return;  // the child could not be started
    }
    if (ctx_.wait_for(50ms)) return;  // stopped meanwhile
    log_.Debug("wait service ready, ready path:" + readyFd_);
  }
}

void Process::keeper() {
  while (!ctx_.done()) {
    log_.Info("starting");
    std::unique_lock lk(mu_);
    // Checked again under mu_, the lock Stop holds while it cancels. Either Stop comes first and
    // no child is spawned, or the spawn comes first and Stop finds the new pid.
    if (ctx_.done()) {
      ready_ = false;
      break;
    }
    auto pid = proc::Spawn(cmds_);
    if (!pid) {
      log_.Errorf("failed to start process:%v, err:%s", commandText(cmds_), pid.error().message());
      ready_ = false;
      break;
    }
    pid_ = *pid;
    ready_ = true;
    // Released before the long wait, otherwise Ready, Pid and Stop would block for as long as the
    // child lives.
    lk.unlock();
    log_.Info("started");

    // Cancelling the context kills the child; the child is reaped here only.
    std::mutex exitMu;
    std::condition_variable_any exitCv;
    bool exited = false;
    // Sleeps until the child has exited or the context is cancelled. The predicate tells the two
    // apart: if exited is still false, the wake-up came from the cancel and the child is killed,
    // which lets proc::Wait below return.
    std::jthread killer([&](std::stop_token) {
      std::unique_lock el(exitMu);
      exitCv.wait(el, ctx_.token(), [&] { return exited; });
      if (!exited) ::kill(*pid, SIGKILL);
    });
    int code = proc::Wait(*pid);
    {
      // Set under exitMu so that the killer cannot miss the notification between testing exited
      // and going to sleep; the join would then hang.
      std::lock_guard el(exitMu);
      exited = true;
    }
    exitCv.notify_all();
    killer.join();
    {
      std::lock_guard l2(mu_);
      // Once reaped, the number may be given to another process, so Stop must not signal it any
      // more. ready_ stays true during the pause before a restart.
      pid_ = -1;
    }
    log_.Info("stopped, code:" + std::to_string(code));
    // A cancel cuts the pause short, and the loop condition then ends the keeper.
    ctx_.wait_for(seam::scaled(10s));
  }
  std::lock_guard lk(mu_);
  keeperEnded_ = true;
}

void Process::Stop() {
  {
    std::lock_guard lk(mu_);
    log_.Info(std::string("exiting, process ready:") + (ready_ ? "true" : "false"));
    // SIGQUIT has to go out before cancel_, because cancelling wakes the killer thread, which
    // sends SIGKILL.
    if (ready_ && pid_ > 0) ::kill(pid_, SIGQUIT);
    cancel_();
  }
  // Joined outside the block above: the keeper needs mu_ to finish.
  if (keeper_.joinable()) keeper_.join();
  log_.Info("exited");
}

// ---- the runner ----

BootstrapImpl::BootstrapImpl() : log_(runnerLog()) {
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

BootstrapImpl::~BootstrapImpl() {
  cancel_();
  std::lock_guard lk(tasksMu_);
  // Destroying a jthread joins it, so no task outlives the members it uses.
  tasks_.clear();  // joins
}

void BootstrapImpl::SetLogo(std::string name, std::string logo) {
  name_ = std::move(name);
  logo_ = std::move(logo);
}
void BootstrapImpl::SetReadFdPath(std::string path) { readfd_ = seam::path(path); }
void BootstrapImpl::SetOutput(std::ostream& out) { out_ = &out; }

void BootstrapImpl::print(std::string_view text) {
  *out_ << text;
  out_->flush();
}

std::string BootstrapImpl::Banner(std::string_view line) {
  return "\n╔" + repeat("═", 56) + "╗\n" + std::string(line) + "\n╚" + repeat("═", 56) + "╝\n";
}

// The run state shows through only while the state is "normal"; other states hide it behind a
// fixed word. Before the first SetState the state is empty, which gives "processing".
std::pair<std::string, std::string> BootstrapImpl::GetState() {
  std::lock_guard lk(stateMu_);
  if (state_ == "normal") return {state_, rstate_};
  if (state_ == "reboot") return {state_, "rebooting"};
  if (state_ == "upgrade") return {state_, "upgrading"};
  return {state_, "processing"};
}

void BootstrapImpl::SetState(const std::string& state) {
  std::lock_guard lk(stateMu_);
  state_ = state;
}

std::string BootstrapImpl::RunState() const {
  std::lock_guard lk(stateMu_);
  return rstate_;
}

// Null means either an unknown name or a service not constructed yet. The first entry with the
// name decides, even if a later phase repeats it.
std::shared_ptr<Service> BootstrapImpl::GetSvc(std::string_view name) {
  std::lock_guard lk(svcMu_);
  for (auto& p : phases_)
    for (auto& m : p.Services)
      if (m.Name == name) return m.svc;
  return nullptr;
}

// A second registration under the same name is logged as an error but still replaces the first.
// The hooks sit in a map, so they run in name order and not in the order of registration.
void BootstrapImpl::RegisterPostStartFunc(const std::string& name, Hook hook) {
  if (postStarts_.contains(name)) log_.Errorf("post start function %s already registered", name);
  postStarts_[name] = std::move(hook);
}
void BootstrapImpl::RegisterReadyFunc(const std::string& name, Hook hook) {
  if (readys_.contains(name)) log_.Errorf("ready function %s already registered", name);
  readys_[name] = std::move(hook);
}
void BootstrapImpl::RegisterPreStopFunc(const std::string& name, Hook hook) {
  if (preStops_.contains(name)) log_.Errorf("pre stop function %s already registered", name);
  preStops_[name] = std::move(hook);
}

// Signals are queued, so one that arrives before Boot starts waiting is not lost.
void BootstrapImpl::Signal(int sig) {
  {
    std::lock_guard lk(sigMu_);
    pending_.push_back(sig);
  }
  sigCv_.notify_all();
}

void BootstrapImpl::startTask(std::function<void()> f) {
  std::lock_guard lk(tasksMu_);
  tasks_.emplace_back([f = std::move(f)] { f(); });
}

void BootstrapImpl::bootTask() {
  try {
    int n = static_cast<int>(phases_.size());
    for (int p = 0; p < n; ++p) {
      Phase& ph = phases_[p];
      auto plog = log_.WithField("phase", ph.Name);
      auto banner = [&](const char* word) {
        // Positions are printed from 1: phase "core" at index 0 of 3 gives "core(1/3)".
        print(Banner(base::sprintf("║ PHASE: %s(%d/%d) is %s)", ph.Name, p + 1, n, word)));
      };
      if (ph.Disable) {
        banner("diasble");
        continue;
      }
      banner("starting");
      if (ph.ForkProcess) {
        // Waits for the child's ready file unless NoWait is set and the Fim flag is off. With
        // NoWait and the flag on, it still waits.
        if (!ph.NoWait || basics::GetProfile().Security.Fim.Enable)
          ph.ForkProcess->Run();
        else
          startTask([proc = ph.ForkProcess] { proc->Run(); });
      } else {
        int m = static_cast<int>(ph.Services.size());
        for (int s = 0; s < m; ++s) {
          Metadata& md = ph.Services[s];
          if (md.Disable) {
            plog.Infof("SERVICE:%s(%d/%d) is diasble", md.Name, s + 1, m);
            continue;
          }
          plog.Infof("SERVICE:%s(%d/%d) is starting", md.Name, s + 1, m);
          // Called without svcMu_, because the constructor function receives this runner and may
          // call GetSvc, which takes that lock.
          auto svc = md.ServiceNewFunc(*this);
          {
            std::lock_guard lk(svcMu_);
            // Stored before Start, so a service whose start fails is still stopped later.
            md.svc = svc;
          }
          auto st = svc ? svc->Start() : base::Status(base::fail("no service"));
          if (!st)
            plog.Errorf("failed to start service:%s, err:%s", md.Name, st.error().message());
          else
            plog.Infof("SERVICE:%s(%d/%d) is started", md.Name, s + 1, m);
        }
      }
      banner("ready");
    }
    // Runs after all phases, so hooks that services registered while being made or started are
    // included.
    for (auto& [name, hook] : postStarts_) {
      log_.Infof("POST START >> %s is starting", name);
      if (auto r = hook(); !r)
        log_.Errorf("POST START:%s is done(fail:%s)", name, r.error().message());
      else
        log_.Infof("POST START << %s is done(success)", name);
    }
    for (auto& [name, hook] : readys_) {
      log_.Infof("READY >> %s is starting", name);
      if (auto r = hook(); !r)
        log_.Errorf("READY:%s is done(fail:%s)", name, r.error().message());
      else
        log_.Infof("READY << %s is done(success)", name);
    }
    print(Banner(base::sprintf("║ %s is Ready", name_)));
    // Created empty and only after the hooks, so whoever watches for the file sees a fully started
    // process.
    if (!readfd_.empty()) {
      std::ofstream(readfd_, std::ios::trunc);
      ::chmod(readfd_.c_str(), 0644);
    }
    std::lock_guard lk(stateMu_);
    rstate_ = "ready";
  } catch (const std::exception& e) {
    log_.Info(kDump);
    log_.Info(e.what());
    log_.Info(kDump);
    // Wakes Boot, whose usual shutdown then stops whatever had been started.
    Signal(SIGTERM);
  } catch (...) {
    log_.Info(kDump);
    log_.Info("unknown fault");
    log_.Info(kDump);
    Signal(SIGTERM);
  }
}

void BootstrapImpl::Boot(std::vector<Phase> phases) {
  if (!logo_.empty()) print(logo_ + "\n");
  // Real signals come from the process-wide waiter and are handed on like Signal().
  auto subscription = base::signals::Subscribe({SIGINT, SIGTERM, SIGHUP}, [this](int sig) { Signal(sig); });

  {
    std::lock_guard lk(svcMu_);
    phases_ = std::move(phases);
  }
  // Removed before the boot task starts, so a file from an earlier run cannot announce readiness.
  if (!readfd_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(readfd_, ec);
  }
  {
    std::lock_guard lk(stateMu_);
    rstate_ = "booting";
  }
  startTask([this] { bootTask(); });

  int sig = 0;
  {
    std::unique_lock lk(sigMu_);
    sigCv_.wait(lk, [&] { return !pending_.empty(); });
    // One signal is enough. Later ones stay in pending_ and do not interrupt the shutdown.
    sig = pending_.front();
    pending_.erase(pending_.begin());
  }
  // The restart is requested first and the shutdown follows as for other signals. With --no-block,
  // systemctl returns without waiting for the restart job.
  if (sig == SIGHUP) {
    log_.Info("got signal to reset");
    (void)proc::Run({seam::program("systemctl"), "restart", "zne", "--no-block"});
  }
  log_.Infof("%s is stopping", name_);
  if (auto r = Stop(); !r) log_.Error("failed to stop, err:" + r.error().message());
  log_.Infof("%s is stopped", name_);
  subscription.reset();
}

base::Status BootstrapImpl::Stop(const std::optional<std::string>& fault) {
  {
    std::lock_guard lk(stateMu_);
    rstate_ = "stopping";
  }
  for (auto& [name, hook] : preStops_) {
    if (auto r = hook(); !r)
      log_.Errorf("failed to run pre stop func:%s, err:%s", name, r.error().message());
    else
      log_.Infof("PRE STOP:%s is done", name);
  }
  if (fault) log_.Info(std::string("\n\n") + kDump + "\n" + *fault + "\n" + kDump + "\n\n");
  cancel_();
  {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lk(tasksMu_);
      // Moved out under the lock and joined outside it, since a task still running may call
      // startTask. After the joins the boot task is done, so no service is started behind the loop
      // below.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }
  int n = static_cast<int>(phases_.size());
  // Disabled phases are walked as well. Their services were never made and only give a warning; a
  // Process that was never run has no keeper to join.
  for (int p = n - 1; p >= 0; --p) {
    Phase& ph = phases_[p];
    auto plog = log_.WithField("phase", ph.Name);
    print(Banner(base::sprintf("║ PHASE: %s(%d/%d) is %s)", ph.Name, p + 1, n, "stopping")));
    if (ph.ForkProcess) {
      ph.ForkProcess->Stop();
    } else {
      int m = static_cast<int>(ph.Services.size());
      for (int s = m - 1; s >= 0; --s) {
        Metadata& md = ph.Services[s];
        plog.Infof("SERVICE:%s(%d/%d) is stopping", md.Name, s + 1, m);
        std::shared_ptr<Service> svc;
        {
          std::lock_guard lk(svcMu_);
          svc = md.svc;
        }
        if (svc) {
          if (auto r = svc->Stop(); !r) plog.Errorf("failed to stop service:%s, err:%s", md.Name, r.error().message());
        } else {
          plog.Warnf("skip to stop service:%s, err: empty", md.Name);
        }
        plog.Infof("SERVICE:%s(%d/%d) is stopped", md.Name, s + 1, m);
      }
    }
    print(Banner(base::sprintf("║ PHASE: %s(%d/%d) is %s)", ph.Name, p + 1, n, "stopped")));
  }
  print(Banner(base::sprintf("║ %s is stopped", name_)));
  return {};
}

}  // namespace bootstrap
