#pragma once
// The device-lifecycle service's settings record `Setting`, written as
// vyr.json (hosted service) or vyrv2.json (on-premise installation).
//
// A record decoded from a file starts from zero values (members missing
// from the file stay empty, false or 0); `Default()` is the record written
// when no file can be read.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace conf {

inline constexpr std::string_view TypeSaaS = "saas";
inline constexpr std::string_view TypeOnPremise = "on-premise";
inline constexpr std::string_view StatusPending = "pending approval";

struct Connection {
  bool enable = false;
  int retryDelaySec = 0;
  std::string qovTarget;
};

struct CertificateInfo {
  std::string organization, issuerCN, notBefore, notAfter, modelName, macAddress, serialNumber;
  // Subject common name of the enrolment certificate; never written to the file.
  std::string deviceID;
};

struct Certificate {
  std::string caCertFile, caCertID, caPkFile, caPkID;
  CertificateInfo certificateInfo;
};

struct ConnectionStatus {
  std::string projectName, projectID, status, message;
  std::string lastConnectedTime, lastConnectTime, lastDisconnectTime, statuslastUpdateTime;
  std::string vyrType;
  std::string onpremUrl;  // left out of the JSON when empty

  bool IsPending() const { return status == StatusPending; }
  // Every field but vyrType and onpremUrl emptied.
  void clearRun();
};

struct Setting {
  bool ready = false;
  Connection connection;
  Certificate certificates;
  ConnectionStatus connectionStatus;
};

// ready, enable false, retry 10 s, target "prod", type "saas".
Setting Default();

void to_json(nlohmann::ordered_json& j, const Setting& s);
void to_json(nlohmann::ordered_json& j, const ConnectionStatus& s);
// JSON text with two-space indentation, keys in the record's order.
std::string Text(const Setting& s);
// Decodes JSON text over `s` (members absent from the text keep their
// value); a text that is not a JSON object, or has a member of the wrong type
// or a number the record cannot hold, is an error ("json: cannot unmarshal
// member "retryDelaySec" of Setting: not an integer"), never an exception.
base::Status Decode(std::string_view text, Setting& s);

}  // namespace conf
