// The app manager passes the tag hub's routes ("/api/v1/tags/...") on to the
// tag hub's unix socket, as the platform does; the tag hub itself calls them
// through the app origin (tag lists of other providers, direct read and write
// fallbacks). While the tag hub's socket is absent the property store
// answers these paths, as it answers any other.
#include "sim/platform/platform.hpp"
#include "zne-core/internal/seam/seam.hpp"

SIM_MODULE(tagfwd) {
  platform.forwards().add(
      sim::Forward{"app", "/api/v1/tags/", "http://unix/api/v1/tags/", seam::path("/run/zne/taghub/taghub.sock")},
      true);
}
