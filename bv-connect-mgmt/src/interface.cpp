/*
 * Reads single interface properties and lists the interfaces. In both cases the library hands over
 * allocated memory, which is copied into C++ values and then released with free. The list is
 * walked from its last entry to its first, and the JSON form is then sorted by name.
 */
#include "bv-connect-mgmt/src/interface.hpp"

#include <qorl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bv-connect-mgmt/src/util.hpp"

namespace bv_connect_mgmt {

std::optional<std::string> get_device_property(std::string_view interface_name, std::string_view property) {
  CText iface(interface_name, "invalid interface name");
  CText name(property, "invalid property name");
  // On success the library stores an allocated text here, which this function must free.
  char* value = nullptr;
  int status = qorl_network_get_property(iface.c_str(), name.c_str(), &value);
  if (status != 0) return std::nullopt;
  // The text has to be copied before the free below, because the result outlives the library's
  // buffer.
  std::string text(c_str_to_str(value));
  std::free(value);
  return text;
}

namespace {

// Orders interface objects by "interfaceName", byte by byte; a missing or
// non-text value counts as the empty text.
bool compare_interface_name(const Json& a, const Json& b) {
  auto name = [](const Json& j) {
    auto it = j.find("interfaceName");
    // The type test is needed because get<std::string> throws on a value that is not text.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Digits compare as characters, so "LAN10" comes before "LAN2".
  return name(a) < name(b);
}

}  // namespace

void run_ls(const CLI::App* sub) {
  int32_t count = 0;
  InterfaceEntry* list = nullptr;
  int status = qorl_interface_get_all_list(&count, &list);
  fail_on(status);
  if (count < 0) internal_failure(fmt::format("interface count {} out of range", count));

  if (has_flag(sub, "--json")) {
    Json array = Json::array();
    // A count of 3 visits 2, 1, 0. A count of 0 starts at -1, so the body never runs and an empty
    // array is written.
    for (int32_t i = count - 1; i >= 0; --i) {
      const InterfaceEntry& e = list[i];
      array.push_back(Json{{"deviceName", field_text(e.deviceName)},
                           {"deviceType", field_text(e.deviceType)},
                           {"interfaceName", field_text(e.interfaceName)},
                           {"networkType", field_text(e.networkType)}});
    }
    if (array.size() > 1) {
      std::vector<Json> items(array.begin(), array.end());
      // Being stable, the sort leaves entries with equal names in the reversed order built above.
      std::stable_sort(items.begin(), items.end(), compare_interface_name);
      array = Json(items);
    }
    std::free(list);
    write_json(array);
    return;
  }

  const std::string rule(27, '-');
  for (int32_t i = count - 1; i >= 0; --i) {
    const InterfaceEntry& e = list[i];
    outf("{}\nInterfaceName: {}\n   DeviceName: {}\n   DeviceType: {}\n  NetworkType: {}\n", rule,
         field_text(e.interfaceName), field_text(e.deviceName), field_text(e.deviceType),
         field_text(e.networkType));
  }
  // Closes the last block. With no interfaces this rule is the whole output.
  outf("{}\n", rule);
  std::free(list);
}

}  // namespace bv_connect_mgmt
