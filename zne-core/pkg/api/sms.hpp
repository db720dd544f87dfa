#pragma once
// Client of the platform's secret-management service ("sms") on the unix
// socket /run/zne/sms.sock: listing, downloading, uploading, updating and
// deleting private keys and certificates.
//
// Only callers acting with core privileges may use it: every call takes the
// origin as its second argument and, unless it is exactly "originCore",
// fails with "this api requires core privileges" without contacting the
// service. Every 2xx answer is a success, except for the deletes, which
// succeed only on 200.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zne-core/pkg/api/api.hpp"

namespace api {

inline constexpr std::string_view SmsSock = "/run/zne/sms.sock";

struct SecretsKey {
  std::int64_t ID = 0;     // "id"
  std::string UUID;        // "uuid"
  std::string Name;        // "name"
  std::string SourceName;  // "sourceName"
  std::string Pem;         // "pem"
};

struct SecretsCrt {
  std::int64_t ID = 0;     // "id"
  std::string UUID;        // "uuid"
  std::string Name;        // "name"
  std::string SourceName;  // "sourceName"
  std::string Status;      // "status"
};

// A text written as a relative URL path: letters, digits and
// "-_.~$&+,/:;=@" stay, every other byte becomes %XX; a value whose part
// before its first "/" holds ":" gets "./" in front.
std::string EscapePathValue(std::string_view value);

base::Result<std::vector<SecretsKey>> SecretsGetAllKeys(const base::Context& ctx, OriginType origin);
base::Result<std::vector<SecretsCrt>> SecretsGetAllCerts(const base::Context& ctx, OriginType origin);

// The triple of the download: the body of a successful answer is the key
// file itself. A refused origin gives 400, "" and the error.
Reply SecretsGetKeyByID(const base::Context& ctx, OriginType origin, std::string_view id);
// The text at "data.content" ("" without error when absent).
base::Result<std::string> SecretsGetCertByID(const base::Context& ctx, OriginType origin, std::string_view id);

base::Result<SecretsKey> SecretsUploadKeyByName(const base::Context& ctx, OriginType origin, std::string_view sourceName,
                                                std::string_view displayName, std::string_view name,
                                                std::string_view key);
base::Result<SecretsKey> SecretsUpdateKeyByName(const base::Context& ctx, OriginType origin, std::string_view sourceName,
                                                std::string_view displayName, std::string_view name,
                                                std::string_view id, std::string_view key);
// The stored certificate of that name (the first of the answer's list).
base::Result<SecretsCrt> SecretsUploadCertByName(const base::Context& ctx, OriginType origin,
                                                 std::string_view sourceName, std::string_view displayName,
                                                 std::string_view name, bool rootCA, std::string_view cert);
base::Result<SecretsCrt> SecretsUpdateCertByName(const base::Context& ctx, OriginType origin,
                                                 std::string_view sourceName, std::string_view displayName,
                                                 std::string_view name, std::string_view id, bool rootCA,
                                                 std::string_view cert);

base::Status SecretsDeleteKeyByID(const base::Context& ctx, OriginType origin, std::string_view sourceName,
                                  std::string_view displayName, std::string_view id);
base::Status SecretsDeleteCertByID(const base::Context& ctx, OriginType origin, std::string_view sourceName,
                                   std::string_view displayName, std::string_view id);

}  // namespace api
