/*
 * Changes, lists or saves the configuration the library holds in memory. The subcommand the parser
 * found selects a handler, which turns its arguments into C strings for one library call. Except
 * for the listing, the status then goes to a common reporter that prints the success text or exits
 * with 1.
 */
#include "bv-connect-mgmt/src/dyn_conf.hpp"

#include <qorl.h>

#include "bv-connect-mgmt/src/util.hpp"

namespace bv_connect_mgmt {

namespace {

// The parser already insists on these arguments, so the empty text is just the fallback for an
// absent value.
std::string required(const CLI::App* sub, const char* name) { return arg(sub, name).value_or(""); }

// Success line(s) on standard output; the failure line on standard error.
void report(int status, std::string_view success) {
  if (status != 0) {
    eprint_error_line(status);
    finish(1);
  }
  out(success);
}

void modify(const CLI::App* sub) {
  // Each argument is a temporary that is gone after its own line, yet the pointers are used
  // further down, so CText has to hold the text itself.
  CText conf(required(sub, "conf"), "wrong conf name");
  CText group(required(sub, "group"), "wrong group name");
  CText key(required(sub, "key"), "wrong key name");
  CText value(required(sub, "value"), "wrong value");
  report(qorl_dyn_conf_mod(conf.c_str(), group.c_str(), key.c_str(), value.c_str()),
         "Configuration updated (not yet applied).\n"
         "You can continue modifying other settings.\n"
         "Run `bv-connect-mgmt reload -d` once you're done to apply all changes.\n");
}

void profile(const CLI::App* sub) {
  CText iface(required(sub, "iface"), "wrong interface name");
  // The action word is passed on as typed; it is not compared with a list of known words here.
  CText action(required(sub, "action"), "wrong action name");
  CText id(required(sub, "prof_id"), "wrong profile ID name");
  report(qorl_dyn_conf_update_profile_list(iface.c_str(), action.c_str(), id.c_str()), "Profile list updated.\n");
}

void list(const CLI::App* sub) {
  CText conf(required(sub, "conf"), "wrong conf name");
  std::fflush(stdout);  // the library writes the listing itself
  (void)qorl_dyn_conf_list(conf.c_str(), has_flag(sub, "--json") ? 1 : 0);
}

}  // namespace

void run_dyn_conf(const CLI::App* sub) {
  auto chosen = sub->get_subcommands();
  // The parser accepts dyn_conf without a subcommand, so that case is caught here, before front()
  // is used on the empty list.
  if (chosen.empty()) usage_failure(sub);
  const CLI::App* s = chosen.front();
  const std::string& name = s->get_name();
  if (name == "modify") {
    modify(s);
  } else if (name == "profile") {
    profile(s);
  } else if (name == "list") {
    list(s);
  } else if (name == "save") {
    report(qorl_dyn_conf_save(), "Configuration saved successfully.\n");
  }
}

}  // namespace bv_connect_mgmt
