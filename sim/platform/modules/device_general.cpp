// The platform's device record: GET /api/v1/device/general on the core
// services and on the app manager. Answers a fixed record with the gateway's
// two disks: "System", the system's data partition mounted on
// "/boot_device/p4" (the disk the device-lifecycle service keeps its
// store-and-forward database on), and "sdcard" on "/media/sdcard". A record
// put into the property store under the same path (control API) is answered
// instead.
#include "sim/platform/platform.hpp"

namespace {

sim::Json defaultRecord() {
  auto disk = [](const char* name, const char* mount, const char* device, std::uint64_t total, std::uint64_t used) {
    std::uint64_t free = total - used;
    double percent = static_cast<double>(used) * 100.0 / static_cast<double>(total);
    return sim::Json{{"name", name},
                     {"mount", mount},
                     {"device", device},
                     {"total", total},
                     {"free", free},
                     {"used", used},
                     {"percent", percent},
                     {"tags", {{"used", std::to_string(used)}, {"free", std::to_string(free)},
                               {"percent", std::to_string(percent)}}}};
  };
  return sim::Json{{"description", "development gateway"},
                   {"hostname", "zne-sim"},
                   {"hostName", "zne-sim"},
                   {"modelName", "ZNE-SIM"},
                   {"serialNumber", "SIM0000001"},
                   {"firmwareVersion", "1.0.0"},
                   {"cpu", "ARMv7 Processor rev 10 (v7l)"},
                   {"memorySize", 1073741824},
                   {"lastBootTime", "2024-01-01T00:00:00Z"},
                   {"disk",
                    {disk("System", "/boot_device/p4", "/dev/mmcblk0p4", 7516192768ULL, 2147483648ULL),
                     disk("sdcard", "/media/sdcard", "/dev/mmcblk1p1", 31914983424ULL, 1073741824ULL)}}};
}

}  // namespace

SIM_MODULE(device_general) {
  // Served by the core services and by the app manager alike.
  for (const char* service : {"core", "app"}) {
    platform.route(service, "GET", "/api/v1/device/general", [&platform, service](const sim::Exchange& e) {
      if (auto v = platform.store().get(service, e.path)) return sim::Answer::data(*v);
      return sim::Answer::data(defaultRecord());
    });
  }
}
