/*
 * Builds the start-up banner, turns a settings path into a checked configuration, starts an MQTT
 * connection from it and reads a device state from a queue. The steps share no state: the
 * configuration from ArgsInit is handed on to connect, and the caller's context bounds both waits.
 */
#include <ctime>
#include <iostream>
#include <thread>

#include "vyr-agent/internal/log.hpp"
#include "vyr-agent/pkg/hoptunnel/hoptunnel.hpp"
#include "vyr-agent/internal/topics.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace hoptunnel {

std::string Banner() {
  std::string frameTop = " ----" + std::string(55, '=');
  std::string frameBottom = " " + std::string(54, '=') + "----";
  return "\n" + frameTop + "\n" +
         R"(   _                 _                          _
  | |__   ___  _ __ | |_ _   _ _ __  _ __   ___| |
  | '_ \ / _ \| '_ \| __| | | | '_ \| '_ \ / _ \ |
  | | | | (_) | |_) | |_| |_| | | | | | | |  __/ |
  |_| |_|\___/| .__/ \__|\__,_|_| |_|_| |_|\___|_|
)" + "   Version: " + std::string(kVersion) + "\n" + frameBottom + "\n";
}

setting::Configuration ArgsInit(const std::string& path) {
  auto log = internal::NewLogger("main");
  auto conf = setting::LoadConf(path);
  // Panic ends the process, which is why conf is dereferenced below without another test.
  if (!conf) log.Panic("invalid configuration, err:" + conf.error());
  if (auto names = setting::CheckTopicNames(conf->profile.common); !names)
    log.Panic("invalid configuration, err:" + names.error());
  for (const auto& w : setting::Defaulted(*conf)) log.Warn(w);
  return *conf;
}

std::unique_ptr<internal::MqttConnection> connect(const base::Context& stop, const setting::Configuration& conf,
                                                  internal::MqttConnection::Hook onConnect,
                                                  internal::MqttConnection::Hook onDisconnect,
                                                  std::vector<std::string> topics, const std::string& willTopic,
                                                  const std::string& willPayload, const base::Logger& log) {
  auto c = internal::MqttConnection::New(conf.profile.common, conf.mqtt, std::move(topics), willTopic, willPayload);
  if (!c) {
    log.Error(c.error().message());
    return nullptr;
  }
  log.Info("MQTT configuration ok");
  if (auto started = (*c)->Start(std::move(onConnect), std::move(onDisconnect)); !started) {
    log.Error(started.error().message());
    return nullptr;
  }
  log.Info("MQTT start ok");
  // A stop ends this loop as well, so a non-null result does not prove that the connection is
  // ready; a caller that can be stopped has to look at the context too.
  while (!stop.done() && !(*c)->IsReady()) {
    log.Info("waiting to connect to broker...");
    stop.wait_for(seam::scaled(std::chrono::seconds(1)));
  }
  log.Info("MQTT connection ready");
  return std::move(*c);
}

base::Result<bool> getDeviceState(const base::Context& ctx, internal::MessageQueue& states) {
  auto m = states.Pop(ctx);
  // A pop without a message is taken as the end of the context, so the context's text becomes the
  // error.
  if (!m) return base::fail(ctx.errText());
  return internal::DeviceConnected(m->payload);
}

}  // namespace hoptunnel
