#pragma once
// The protocol provider: protocol services that register which providers they
// serve and which routes answer their tag list, direct reads and direct
// writes. Registrations come from the files under
// /var/zentrel/services/protocols and from the basic API (kept in memory).
//
// Safety: a domain or route path must not carry "." or ".." segments,
// percent-encoded dots or slashes, backslashes, or a scheme or host of its own;
// the core token is sent only to loopback hosts; names in the fallback URL are
// percent-encoded.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zne-core/internal/base/log.hpp"
#include "zne-core/taghub/model/model.hpp"

namespace taghub::fieldbus {

inline constexpr const char* kProtocolFolder = "/var/zentrel/services/protocols";
inline constexpr const char* kAppOrigin = "127.0.0.1:59000/api/v1";

struct ProtocolRegistration {
  std::string ProtocolName;
  std::string DomainName;
  std::vector<std::string> Providers;
  std::map<std::string, std::string> Methods;
};

base::Result<ProtocolRegistration> RegistrationFromJson(const model::Json& j);
model::Json ToJson(const ProtocolRegistration& r);
base::Status ValidateRegistration(const ProtocolRegistration& r);
// A domain or route path that may join a URL carrying the core token.
bool SafeUrlPart(std::string_view part);

class ProtocolCtrlBase {
 public:
  virtual ~ProtocolCtrlBase() = default;
  virtual bool CheckProtocolProvider(const std::string& protocol, const std::string& provider) = 0;
  virtual base::Status DelProtocolConfig(const std::string& protocol) = 0;
  virtual std::string GetProtocolDomain(const std::string& protocol) = 0;
  virtual std::string GetProtocolMethod(const std::string& protocol, const std::string& method) = 0;
  virtual std::vector<std::string> GetProtocolProviders() = 0;
  virtual std::vector<std::string> GetProtocols() = 0;
  virtual void SetProtocolConfig(const ProtocolRegistration& r) = 0;
  // The providers one protocol serves (none when it is not registered).
  virtual std::vector<std::string> ProvidersOf(const std::string& protocol) = 0;
};

class ProtocolCtrl : public ProtocolCtrlBase {
 public:
  explicit ProtocolCtrl(base::Logger log);
  bool CheckProtocolProvider(const std::string& protocol, const std::string& provider) override;
  base::Status DelProtocolConfig(const std::string& protocol) override;
  std::string GetProtocolDomain(const std::string& protocol) override;
  std::string GetProtocolMethod(const std::string& protocol, const std::string& method) override;
  std::vector<std::string> GetProtocolProviders() override;
  std::vector<std::string> GetProtocols() override;
  void SetProtocolConfig(const ProtocolRegistration& r) override;
  std::vector<std::string> ProvidersOf(const std::string& protocol) override;

 private:
  void logConfig();  // caller holds mu_
  base::Logger log_;
  std::shared_mutex mu_;
  std::vector<std::string> protocolList_;
  std::map<std::string, ProtocolRegistration> sourceList_;
};

// Answer bytes and an error.
struct Answer {
  std::string body;
  std::optional<base::Error> err;
};

class FieldbusCtrl {
 public:
  explicit FieldbusCtrl(std::optional<base::Logger> log = std::nullopt);
  std::vector<std::string> GetProtocolProviders() { return protocol_->GetProtocolProviders(); }
  // Whether a protocol serving these providers is to be asked.
  using ProviderFilter = std::function<bool(const std::vector<std::string>& providers)>;
  // The tags of every protocol with a "tag-list" route (of those `wanted`
  // takes, when given); each answer at most helper::kAnswerLimit bytes.
  std::vector<model::Tag> GetProtocolTags(const ProviderFilter& wanted = {});
  base::Status RegisterProtocol(std::string_view body);
  base::Status RemoveProtocol(std::string_view body);
  Answer DirectProtocolMethod(std::string_view body);
  Answer DirectProtocolMethod2(const std::string& method, model::AccessData data);
  Answer DirectRead(const model::AccessData& data);
  Answer DirectWrite(const model::AccessData& data);
  ProtocolCtrlBase& Registry() { return *protocol_; }

 private:
  // The first protocol serving the provider; its name, or an error answer.
  std::optional<std::string> protocolFor(const model::AccessData& data, Answer& fail);
  base::Logger log_;
  std::shared_ptr<ProtocolCtrlBase> protocol_;
};

// The value conversion before a direct write.
base::Status StandardizeDataValue(model::AccessData& data);

std::shared_ptr<FieldbusCtrl> NewFieldbusCtrl(std::optional<base::Logger> log = std::nullopt);

}  // namespace taghub::fieldbus
