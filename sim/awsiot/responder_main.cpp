// aws-iot-sim: the AWS IoT responder as a program, with an HTTP control
// listener on loopback.
//
//   aws-iot-sim --broker ssl://localhost:8883 --ca ca.crt --cert c.crt --key c.key --control 127.0.0.1:18883
//
// Control routes (JSON bodies):
//   PUT  /things/:thing/shadows/:shadow/desired   merge desired state ("classic" for the classic shadow)
//   GET  /things/:thing/shadows/:shadow           the shadow document
//   POST /things/:thing/jobs/:job                 queue a job with the body as job document
//   POST /things/:thing/jobs/:job/redeliver       deliver the execution again
//   GET  /things/:thing/jobs/:job                 {"status": ...}
//   GET  /published?topic=T                       what the device published ([{topic,payload}])
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "sim/awsiot/responder.hpp"
#include "sim/console.hpp"
#include "vyrclient/internal/server/server.hpp"

namespace {

std::string shadowName(const std::string& s) { return s == "classic" ? "" : s; }

}  // namespace

int main(int argc, char** argv) {
  awsiot::Options o;
  std::string control = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--broker") o.serverURI = v;
    else if (k == "--ca") o.caFile = v;
    else if (k == "--cert") o.certFile = v;
    else if (k == "--key") o.keyFile = v;
    else if (k == "--control") control = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.serverURI.empty()) {
    std::fprintf(stderr, "usage: aws-iot-sim --broker URI [--ca F --cert F --key F] [--control host:port]\n");
    return 2;
  }
  sigset_t set = simconsole::blockStopSignals();

  awsiot::Responder r(o);
  if (!r.Connect()) {
    std::fprintf(stderr, "cannot connect to %s\n", o.serverURI.c_str());
    return 1;
  }
  server::Router router;
  router.put("/things/:thing/shadows/:shadow/desired", [&](server::Request& req, server::Response& res) {
    r.SetDesired(req.param("thing"), shadowName(req.param("shadow")), req.json());
    res.data(200, "ok");
  });
  router.get("/things/:thing/shadows/:shadow", [&](server::Request& req, server::Response& res) {
    res.json(200, r.Shadow(req.param("thing"), shadowName(req.param("shadow"))));
  });
  router.post("/things/:thing/jobs/:job", [&](server::Request& req, server::Response& res) {
    r.QueueJob(req.param("thing"), req.param("job"), req.json());
    res.data(200, "ok");
  });
  router.post("/things/:thing/jobs/:job/redeliver", [&](server::Request& req, server::Response& res) {
    r.Redeliver(req.param("thing"), req.param("job"));
    res.data(200, "ok");
  });
  router.get("/things/:thing/jobs/:job", [&](server::Request& req, server::Response& res) {
    res.json(200, {{"status", r.JobStatus(req.param("thing"), req.param("job"))}});
  });
  router.get("/published", [&](server::Request& req, server::Response& res) {
    auto topic = req.query("topic");
    nlohmann::json out = nlohmann::json::array();
    for (auto& p : topic.empty() ? r.Received() : r.Received(topic)) out.push_back({{"topic", p.topic}, {"payload", p.payload}});
    res.json(200, out);
  });
  server::Server srv(router);
  if (auto st = srv.start({.tcpAddress = control}); !st) {
    std::fprintf(stderr, "control listener: %s\n", st.error().c_str());
    return 1;
  }
  std::printf("aws-iot-sim ready, control 127.0.0.1:%d\n", srv.tcpPort());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  srv.shutdown(std::chrono::seconds(1));
  return 0;
}
