// The daemon's hub with no members: settings, Manager, Start (both sockets,
// ready file), wait for SIGTERM or SIGINT, Stop.
#include <signal.h>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/worker.hpp"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask
  util::GetCloudSetting();
  auto hub = remote::Manager();
  hub->Start(remote::ReadyFile());
  int sig = 0;
  sigwait(&set, &sig);
  hub->Stop();
  return 0;
}
