#pragma once
// The daemon's members: the plug-ins and the service that the hub hosts,
// created in their fixed order ("message uploader", "devicedb", "store",
// "appman", "apiV1", then the service "vyr" / "VYR App"), and where the hub
// posts the audit events of audited commands. Members whose package is not
// part of the build yet are left out; the hub answers their commands as it
// does for any absent member.
#include "vyrclient/pkg/remote/worker.hpp"

namespace vyrclientd {

void AddMembers(remote::Worker& worker);

}  // namespace vyrclientd
