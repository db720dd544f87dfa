/*
 * Turns connection state changes and received commands into audit posts. Each function builds a
 * detail map, hands it to the audit client and logs the outcome. Neither returns a status, so
 * callers cannot learn of a failed post except from the log.
 */
#include "vyrclient/internal/znlog/znlog.hpp"

#include "vyrclient/internal/util/log.hpp"
#include "zne-core/audit/client/client.hpp"

namespace znlog {

namespace {
base::Logger log() { return util::LogNew().WithField("origin", "znlog"); }
}  // namespace

std::string ConnectionAuditID(std::string_view state) {
  // Compared exactly and with case, so an unknown or empty state is reported as CI07, like a
  // disconnect.
  if (state == "connected") return "CI06";
  if (state == "connectFailure") return "CI08";
  return "CI07";
}

void PostAppClientConnectionConnect(std::string_view source, std::string_view serverName, std::string_view state) {
  std::string id = ConnectionAuditID(state);
  client::Detail detail{{"serverName", std::string(serverName)}};
  auto r = client::PostByService(source, id, detail, std::string(source));
  if (!r)
    log().Errorf("PostAppClientConnectionConnect failed: %v", r.error());
  else
    log().Infof("PostAppClientConnectionConnect success: %v", id);
}

void PostCommandReceive(std::string_view name, std::string_view payload, std::string_view response,
                        const std::optional<base::Error>& err) {
  // Decided by the command name alone, not by the content, so even an empty payload or response of
  // that command is posted as "***".
  bool masked = name == MaskedCommand;
  client::Detail detail{{"commandName", std::string(name)},
                        {"commandPayload", masked ? std::string(Mask) : std::string(payload)},
                        {"commandResponse", masked ? std::string(Mask) : std::string(response)}};
  // The key is added only for a failed command, so its absence means that no error was passed in.
  if (err) detail["errorMessage"] = err->message();
  auto r = client::PostByService(VYRSource, "CM01", detail, std::string(name));
  if (!r)
    log().Errorf("PostCommandReceive failed: %v", r.error());
  else
    log().Infof("PostCommandReceive success: %v", "CM01");
}

}  // namespace znlog
