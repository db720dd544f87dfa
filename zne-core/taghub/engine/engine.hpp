#pragma once
// The tag hub as a service of the phased runner: builds the route framework
// on the runner's router, the hub's tag client, the basic and monitor API
// modules, starts and stops them.
#include <memory>
#include <string>

#include "taglib/tagf.hpp"
#include "zne-core/pkg/bootstrap/bootstrap.hpp"
#include "zne-core/taghub/basic/basic.hpp"
#include "zne-core/taghub/monitor/monitor.hpp"
#include "zne-core/taghub/routekit/routekit.hpp"

namespace taghub::engine {

// Where `taghub daemon` serves the API (relocated by the seam; mode 0660).
inline constexpr const char* kSocket = "/run/zne/taghub/taghub.sock";

// Stop order: whoever serves the router stops serving first (RunDaemon does
// it before the services stop); then the modules stop, which stops the hub
// cores and waits for their reads of the bus; then the modules go, and the
// bus client last.
class DXEngine : public bootstrap::Service {
 public:
  explicit DXEngine(bootstrap::Bootstrap& root);
  ~DXEngine() override;
  base::Status ResetDefault() override { return {}; }
  base::Status Start() override;
  base::Status Stop() override;
  std::string Version() override { return "0.0.0"; }

 private:
  bootstrap::Bootstrap& root_;
  base::Logger log_;
  // Declared in the order they may go in reverse: the bus client outlives
  // every module that uses it.
  std::unique_ptr<taglib::Tagf> tagf_;
  std::shared_ptr<basic::Basic> basic_;
  std::shared_ptr<monitor::Monitor> monit_;
  std::unique_ptr<routekit::Routekit> services_;
};

std::shared_ptr<bootstrap::Service> New(bootstrap::Bootstrap& root);

// Runs the runner with the engine and serves its router on kSocket; returns
// when a signal has stopped everything.
int RunDaemon();

}  // namespace taghub::engine
