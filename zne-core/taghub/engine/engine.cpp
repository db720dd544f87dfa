#include "zne-core/taghub/engine/engine.hpp"

#include <filesystem>
#include <mutex>

#include "zne-core/internal/seam/seam.hpp"

namespace taghub::engine {

namespace {

std::string logo() {
  std::string stars(73, '*');
  return "\n" + stars + "\n" + stars + "\n" +
         " _____          _            _     _____             _   _       _     \n"
         "|__  /___ _ __ | |_ _ __ ___| |   |_   _|_ _  __ _  | | | |_   _| |__  \n"
         "  / // _ \\ '_ \\| __| '__/ _ \\ |     | |/ _` |/ _` | | |_| | | | | '_ \\ \n"
         " /___\\___|_| |_|\\__|_|  \\___|_|     |_|\\__,_|\\__, | |_| |_|\\__,_|_.__/ \n"
         "\n" + stars + "\n" + stars + "\n";
}

}  // namespace

DXEngine::DXEngine(bootstrap::Bootstrap& root) : root_(root), log_(core::Log()) {}

std::shared_ptr<bootstrap::Service> New(bootstrap::Bootstrap& root) { return std::make_shared<DXEngine>(root); }

base::Status DXEngine::Start() {
  services_ = routekit::BuildWithRouter(root_.Router(), "/api/v1");
  if (!services_) return base::fail("Failed to create apiserver.");
  auto tagf = taglib::Tagf::NewClientProv("taghub", true);
  if (!tagf) return base::fail(tagf.error());
  tagf_ = std::move(*tagf);
  // The client follows a restarted bus by itself (its tags provided and the
  // hub's subscription made again, the current values delivered); the hub
  // only says so.
  tagf_->OnBusRestart([] { core::Log().Warn("data-exchange bus restarted: tags provided and subscribed again"); });
  basic_ = std::make_shared<basic::Basic>(tagf_.get());
  auto pc = basic_->GetProviderCtl();
  monit_ = monitor::Monitor::New(pc.GetSystemTagsDB(), pc.Virtual(), pc.Fieldbus(), tagf_.get());
  if (!monit_) return base::fail("failed to create the monitor module");
  services_->Register("basic", basic_);
  services_->Register("monitor", monit_);
  if (auto st = services_->Start(); !st) return base::fail(st.error());
  root_.RegisterPostStartFunc("taghub post start", [m = monit_] { return m->EnableTags(); });
  return {};
}

DXEngine::~DXEngine() { (void)Stop(); }

base::Status DXEngine::Stop() {
  // The modules stop: the monitor's manager stops every hub core and waits
  // for its run, which waits for the reads in flight on the bus client.
  if (services_) services_->Stop(std::chrono::seconds(30));
  // The route kit owns the modules with the engine: both let go of them here.
  services_.reset();
  monit_.reset();
  basic_.reset();
  if (tagf_) (void)tagf_->Delete();
  tagf_.reset();
  return {};
}

int RunDaemon() {
  bootstrap::BootstrapImpl b;
  b.SetLogo("Zentrel TagHub", logo());
  server::Server srv(b.Router());
  // Serving ends before the services stop: no request still runs in a
  // module, and none comes, when the engine frees them. A stop during the
  // boot comes before the serve hook, which then serves nothing.
  std::mutex srvMu;
  bool closed = false;
  b.RegisterPostStartFunc("taghub serve", [&]() -> base::Status {
    std::lock_guard lk(srvMu);
    if (closed) return {};
    std::string sock = seam::path(kSocket);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(sock).parent_path(), ec);
    if (auto r = srv.start({.unixSocket = sock, .socketMode = 0660}); !r) return base::fail(r.error());
    return {};
  });
  b.RegisterPreStopFunc("taghub stop serving", [&]() -> base::Status {
    {
      std::lock_guard lk(srvMu);
      closed = true;
    }
    srv.shutdown(std::chrono::seconds(3));
    return {};
  });
  b.Boot({bootstrap::Phase{.Services = {bootstrap::Metadata{.Name = "taghub", .ServiceNewFunc = New}},
                           .Name = "service"}});
  srv.shutdown(std::chrono::seconds(3));
  return 0;
}

}  // namespace taghub::engine
