// g2-connection: runs one second-generation connection from a JSON record
// against a running vyrclientd, the way the device-lifecycle service holds
// it: New (login and enrolment when the data folder holds none), the status
// callback, Start; then commands on standard input, one per line:
//
//   reconnect | stop | start | poll <seconds> | unpoll | status
//
// each answered on standard output with "ok <command>" or
// "error <command>: <text>" ("status" answers "status <text> pending=<0|1>").
// SIGTERM or SIGINT stops the connection and ends the program.
//
//   VYR_G2_PASSWORD=secret g2-connection record.json [command-file]
//
// With a command file (a FIFO, say) the commands are read from it instead.
//
// The record: {"Target": "host:port", "Host": "host:port", "Email": "...",
// "CertDir": "...", "ConnectionID": "vyr-1", "Origin": "VYR App",
// "SupportCommands": true, "Version": "...", "IP": "...", "MAC": "..."}; the
// device metrics are read from the platform (as the service does). The
// password comes from the environment only, never from a file.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim/console.hpp"
#include "vyrclient/connections/g2/g2vyr.hpp"
#include "vyrclient/internal/util/log.hpp"

namespace {

using simconsole::say;

void answer(const std::string& cmd, const base::Status& st) {
  say(st ? "ok " + cmd : "error " + cmd + ": " + st.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: g2-connection record.json [command-file]\n");
    return 2;
  }
  auto record = simconsole::readRecord(argv[1]);
  if (!record) return 1;
  const nlohmann::json& j = *record;
  g2vyr::Connection rec;
  std::string host, email, version, ip, mac;
  try {
    rec.Target = j.value("Target", "");
    rec.SupportTwin = true;
    rec.SupportCommands = j.value("SupportCommands", true);
    rec.ConnectionID = j.value("ConnectionID", "vyr-1");
    rec.Origin = j.value("Origin", "VYR App");
    rec.CertDir = j.value("CertDir", "");
    rec.RootCaCert = j.value("RootCaCert", "");
    rec.VerifyServer = j.value("VerifyServer", false);
    host = j.value("Host", rec.Target);
    email = j.value("Email", "");
    version = j.value("Version", "3.1.0+368-368");
    ip = j.value("IP", "");
    mac = j.value("MAC", "");
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  const char* pw = std::getenv("VYR_G2_PASSWORD");
  std::string password = pw ? pw : "";

  sigset_t set = simconsole::blockStopSignals();

  auto log = util::LogNew().WithField("origin", "g2-connection");
  rec.Metrics = g2device::GetMetrics();
  auto made = g2vyr::New(rec, version, host, email, password, ip, mac);
  if (!made) {
    say("error new: " + made.error().message());
    return 1;
  }
  auto conn = std::move(*made);
  say("ok new");
  conn->SetOnStatusChangeCallback([&](int code) {
    say(code == 0 ? "status: connected" : "status: " + conn->GetStatus());
  });
  answer("start", conn->Start());

  std::string commands = argc == 3 ? argv[2] : "";
  std::jthread input([&] {
    std::ifstream file;
    if (!commands.empty()) file.open(commands);
    std::istream& src = commands.empty() ? std::cin : file;
    for (std::string line; std::getline(src, line);) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      if (cmd == "reconnect") answer(cmd, conn->Reconnect());
      else if (cmd == "stop") answer(cmd, conn->Stop());
      else if (cmd == "start") answer(cmd, conn->Start());
      else if (cmd == "poll") {
        double s = 10;
        in >> s;
        conn->StartCellularPolling(std::chrono::milliseconds(static_cast<long long>(s * 1000)));
        answer(cmd, {});
      } else if (cmd == "unpoll") {
        conn->StopCellularPolling();
        answer(cmd, {});
      } else if (cmd == "status") {
        say("status " + conn->GetStatus() + " pending=" + (conn->IsPending() ? "1" : "0"));
      } else if (!cmd.empty()) {
        say("error " + cmd + ": unknown command");
      }
    }
  });
  input.detach();  // a blocking read of stdin; the process ends with it
  int sig = 0;
  sigwait(&set, &sig);
  (void)conn->Stop();
  say("stopped");
  std::fflush(stdout);
  std::_Exit(0);
}
