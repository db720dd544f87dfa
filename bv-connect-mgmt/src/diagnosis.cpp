/*
 * Runs a diagnosis on a cellular interface and stays until it is over. The device type is checked
 * first, then the library is told to begin, and after that its progress is polled in a loop. The
 * sign of the progress value ends the loop and its lowest bit sets the pause between polls.
 */
#include "bv-connect-mgmt/src/diagnosis.hpp"

#include <qorl.h>

#include <chrono>

#include "bv-connect-mgmt/src/interface.hpp"
#include "bv-connect-mgmt/src/util.hpp"

namespace bv_connect_mgmt {

using namespace std::chrono_literals;

// Pause after a status whose lowest bit is set.
constexpr auto kDiagnosisWait = 2000ms;
// Pause between other polls that go on, so the loop never spins.
constexpr auto kDiagnosisPoll = 100ms;

void run_diagnosis(const CLI::App* sub) {
  std::optional<std::string> iface = arg(sub, "interface");
  if (!iface) missing_value("Please type in an interface name", sub);

  std::optional<std::string> type = get_device_property(*iface, "DeviceType");
  if (!type) {
    out("Failed to get interface device type\n");
    finish(1);
  }
  // Another device type ends the command normally, while a type that cannot be read exits with 1.
  if (*type != "Modem") {
    outf("Unsupport '{}' type for diagnosis\n", *type);
    return;
  }

  {
    CText name(*iface, "wrong interface name");
    int status = qorl_diagnosis_init(name.c_str());
    fail_on(status);
  }

  const std::string rule(64, '-');
  outf("{}\n{}Start Diagnostic Process{}\n{}\n", rule, std::string(20, '-'), std::string(20, '-'), rule);
  // Pushes the heading out before the long loop; otherwise it could sit in the buffer when stdout
  // is a pipe.
  std::fflush(stdout);

  for (;;) {
    // Declared inside the loop so that each query starts from a zeroed structure.
    ProgressInfo info{};
    CText name(*iface, "Wrong Interface Name");
    int status = qorl_query_diagnosis_info(name.c_str(), &info, QORL_PROGRESS_TEXT_SIZE);
    if (status != 0) {
      print_error_line(status);
      return;
    }
    int32_t progress = info.status;
    // A value of 3 waits 2000 ms and 2 waits 100 ms before the next query. -1 also has its lowest
    // bit set, so it waits 2000 ms and then ends; -2 ends at once.
    if (progress & 1) pause_for(kDiagnosisWait);
    if (progress < 0) return;
    if (!(progress & 1)) pause_for(kDiagnosisPoll);
  }
}

}  // namespace bv_connect_mgmt
