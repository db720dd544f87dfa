#pragma once
// The hosted VYR service's records: the registration request of the login
// and registration routes, the login result and the TLS set-up of the
// registration call.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace vyr {

struct RegistrationRequest {
  std::string email, password, vyrType;
  std::optional<std::string> onpremUrl;
  bool verifyServer = false;
  std::string rootCaCertFile;

  // The first rule broken, or success.
  base::Status Valid() const;
};
void to_json(nlohmann::ordered_json& j, const RegistrationRequest& r);
// Reads the request's keys; wrong types give "json: cannot unmarshal ...".
base::Status DecodeRequest(std::string_view text, RegistrationRequest& r);

struct LoginInfo {
  RegistrationRequest request;
  std::string project;
};

struct Project {
  std::string name, id;
};
struct RegistrationResponse {
  std::string token;
  std::vector<Project> projectList;
};
void to_json(nlohmann::ordered_json& j, const RegistrationResponse& r);

// The client side of the registration call.
struct TLSConfig {
  std::string caPem;  // the system trust followed by the bundle
  std::string certPem, keyPem;
};
base::Result<TLSConfig> NewTLSConfig(const std::string& caBundle, const std::string& cert, const std::string& key);

// Origins and bundle of a registration target; anything but "stage" and
// "develop" is "prod".
struct Target {
  std::string name, api, registration, caBundle;
};
Target targetOf(std::string_view qovTarget);
std::string getProjectsURL(std::string_view qovTarget, std::string_view projectType);

// This application's version as the platform's record "/apps/vyrclient"
// gives it ("data.version", else the top-level "version"), up to its first
// "-"; each try is bounded by 10 s, and after any failure the API token is
// renewed and the call made once more. A failure is the transport error, or
// "code:%d, msg:%s" for an answer outside 2xx (an empty 400 included).
base::Result<std::string> AppVersion();

// The system's trusted authorities (PEM file, relocated for tests).
std::string systemTrustFile();

}  // namespace vyr
