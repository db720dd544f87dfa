/*
 * Runs the commands that act on the connection manager as a whole, mostly by calling the qorl
 * library and passing its status to fail_on before the success text is printed. Reloading is
 * shared: the reset command can go on to the same reload step that the reload command uses. The
 * configuration dialog takes another path, starting a shell as a child process, emptying its
 * output pipes and then collecting it. The time-sync command checks its argument pair before the
 * library sees it.
 */
#include "bv-connect-mgmt/src/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qorl.h>

#include <array>
#include <cerrno>

#include "bv-connect-mgmt/src/util.hpp"

extern char** environ;

namespace bv_connect_mgmt {

namespace {

constexpr std::string_view kShell = "/usr/bin/bash";
constexpr std::string_view kDialogScript = "/lib/brenvo/BrenvoConnectionManager/script/configure_dialog.sh";

void simple_control(int (*call)(), std::string_view success) {
  int status = call();
  fail_on(status);
  outf("{}\n", success);
}

// Mode 1 takes the settings held in memory, mode 0 the files. A factory reset that goes on to
// reload passes 0.
void reload(int mode) {
  int status = qorl_control_reload(mode);
  fail_on(status);
  out("Configuration reload completed successfully.\n");
}

// Reads both pipes until the child has closed them; the bytes are dropped.
void drain(int out_fd, int err_fd) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // A signal may interrupt the wait, which is then repeated; another error ends the loop.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      // poll reports a hang-up even though only POLLIN was asked for, so the end of a pipe also
      // gets past this test and read then returns 0.
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      ::close(p.fd);
      // poll skips negative descriptors. If the child closes stdout first, open drops from 2 to 1
      // and the loop goes on with stderr alone.
      p.fd = -1;
      --open;
    }
  }
}

}  // namespace

void run_start() { simple_control(qorl_control_start, "bv-connect-mgmt start successfully"); }

void run_stop() { simple_control(qorl_control_stop, "bv-connect-mgmt stop successfully"); }

void run_reload(const CLI::App* sub) {
  bool in_memory = has_flag(sub, "--dyn-conf");
  out(in_memory ? "Reloaded settings modified via dynamic configuration.\n" : "Reloaded configuration from files.\n");
  reload(in_memory ? 1 : 0);
}

// With --factory-file a single interface is reset, otherwise the whole configuration. The reset
// does not take effect by itself: -r reloads at once, and without it the user is told to do so.
void run_default(const CLI::App* sub) {
  int status;
  if (auto iface = arg(sub, "--factory-file")) {
    CText name(*iface, "wrong interface name");
    status = qorl_control_reset_interface_factory(name.c_str());
  } else {
    status = qorl_control_reset_factory();
  }
  fail_on(status);
  out("bv-connect-mgmt reset factory successfully.\n");
  if (!has_flag(sub, "-r")) {
    out("Please execute 'bv-connect-mgmt reload' to enable it.\n");
    return;
  }
  out("we will execute reload to enable it.\n");
  reload(0);
}

void run_configure() {
  std::string shell = outside_program(kShell);
  std::string script = relocated_path(kDialogScript);
  std::fflush(stdout);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by adddup2 on
  // descriptors 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) internal_failure("Could not run the command");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) internal_failure("Could not run the command");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::string dash_c = "-c";
  // posix_spawn wants writable char pointers, so the three texts are named strings that must live
  // until the call is done. After -c the shell takes the script path as its command text.
  char* argv[] = {shell.data(), dash_c.data(), script.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv, environ);
  // The parent has to close its own write ends before draining: while one stays open, the pipe
  // never reports its end and drain would wait forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself, so rc is tested and not errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    internal_failure("Could not run the command");
  }
  // Draining comes before waitpid because a child that fills a pipe blocks in write and would
  // never exit if the parent were already waiting for it.
  drain(out_pipe[0], err_pipe[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

// "GPS Cellular1" passes both words on, "GPS" alone prints the usage and exits with 1, and "Chrony
// LAN1" warns and drops the interface. For methods that need no interface the library gets an
// empty text.
void run_timesync(const CLI::App* sub) {
  std::string method = arg(sub, "method").value_or("");
  std::optional<std::string> iface = arg(sub, "interface");
  std::string pass;
  if (method == "GPS" || method == "Cellular") {
    if (!iface) {
      outf("Error: '{}' method requires a cellular interface name.\n", method);
      out("Usage:\n");
      outf("  bv-connect-mgmt timesync {} <interface>\n", method);
      finish(1);
    }
    pass = *iface;
  } else if (iface) {
    outf("Warning: '{}' method does not require an interface. Ignoring extra argument.\n", method);
  }
  CText m(method, "wrong method");
  CText i(pass, "wrong interface name");
  if (qorl_timesync(m.c_str(), i.c_str()) != 0) {
    out("Set time sync unsuccessfully\n");
    finish(1);
  }
  out_checked(
      "Note: Time synchronization is not active.\n"
      "\n"
      "The Chrony service will be disabled once you run:\n"
      "    bv-connect-mgmt reload\n"
      "\n"
      "To enable time sync, please make sure to run:\n"
      "    bv-connect-mgmt reload\n"
      "\n");
}

}  // namespace bv_connect_mgmt
