#include "bv-connect-mgmt/src/listen.hpp"

#include <pthread.h>
#include <signal.h>

#include <qorl.h>

#include <cstdio>

#include "bv-connect-mgmt/src/interface.hpp"
#include "bv-connect-mgmt/src/util.hpp"

namespace bv_connect_mgmt {

namespace {

// SIGINT, SIGTERM and SIGHUP, blocked in the calling thread (and so in every
// thread started after it, the library's included) to be taken with sigwait.
// False when the signal mask cannot be set.
bool block_termination_signals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// Writes a text in one piece and flushes it; write errors are ignored.
void emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int32_t on_property_changed(const char* interface_name, const char* property_name, const char* property_value) {
  emit(fmt::format("interface_name:{}\nproperty_name:{}\nproperty_value:{}\n\n", c_str_to_str(interface_name),
                   c_str_to_str(property_name), c_str_to_str(property_value)));
  return 0;
}

}  // namespace

void run_listen_command(const CLI::App* sub) {
  std::optional<std::string> iface = arg(sub, "interface");
  if (!iface) missing_value("Please type in an interface name", sub);
  if (!get_device_property(*iface, "DeviceType")) {
    out("Err(No such device)\n");
    finish(1);
  }
  listen_properties(*iface);
}

void listen_properties(std::string_view interface_name) {
  CText iface(interface_name, "Wrong Interface Name");
  sigset_t set;
  if (!block_termination_signals(set))
    internal_failure("Fail To Start Listen Event: cannot handle termination signals");

  void* context = qorl_init_property_changed_event_context();
  bool failed = false;
  int status = qorl_subscribe_properties_changed_interface(iface.c_str(), context, on_property_changed);
  if (status == 0) {
    emit(fmt::format("Register Success:{}\n", interface_name));
  } else {
    print_error_line(status);
    std::fflush(stdout);
    failed = true;
  }
  status = qorl_start_listen_subscribe_properties_changed_event(context);
  if (status == 0) {
    emit(fmt::format("Start Listen Success:{}\n", interface_name));
  } else {
    print_error_line(status);
    std::fflush(stdout);
    failed = true;
  }

  // Block until a termination signal arrives.
  for (int sig = 0; sigwait(&set, &sig) != 0;) {
  }
  emit("Stop Listening...\n");
  finish(failed ? 1 : 0);
}

}  // namespace bv_connect_mgmt
