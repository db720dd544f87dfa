/*
 * Prints the received and sent byte counts of one interface, or resets them. The dates given
 * choose among three library calls: the total, from a date onward, or between two dates. Their
 * results land in one structure, which is printed after fail_on has seen the status.
 */
#include "bv-connect-mgmt/src/datausage.hpp"

#include <qorl.h>

#include "bv-connect-mgmt/src/util.hpp"

namespace bv_connect_mgmt {

void run_datausage(const CLI::App* sub) {
  std::optional<std::string> iface = arg(sub, "interface");
  if (!iface) missing_value("Please type in an interface name", sub);
  CText name(*iface, "wrong interface name");

  // A reset ends the command here, so dates given along with --reset are not looked at.
  if (has_flag(sub, "--reset")) {
    int status = qorl_datausage_reset(name.c_str());
    if (status == 0) {
      out("Reset datausage success\n");
    } else {
      print_error_line(status);
    }
    return;
  }

  std::string since = arg(sub, "--since").value_or("");
  std::string to = arg(sub, "--to").value_or("");
  // An end date needs a start date, since no library call used here takes an end alone.
  if (since.empty() && !to.empty()) {
    out("Please type in since date\n");
    return;
  }

  DataUsage usage{};
  int status;
  if (since.empty()) {
    status = qorl_datausage_get_iface_total(name.c_str(), &usage);
  } else if (to.empty()) {
    // The converted date lives until the end of this branch, which covers the library call that
    // uses its pointer.
    CText s(since, "wrong since date");
    status = qorl_datausage_get_iface_from(name.c_str(), s.c_str(), &usage);
  } else {
    CText s(since, "wrong since date");
    CText t(to, "wrong to date");
    status = qorl_datausage_get_iface_period(name.c_str(), s.c_str(), t.c_str(), &usage);
  }
  fail_on(status);
  uint64_t tx = usage.tx;
  uint64_t rx = usage.rx;
  outf("rx: {} bytes\ntx: {} bytes\n", rx, tx);
}

}  // namespace bv_connect_mgmt
