#pragma once
// What every cloud connection shares, whatever the cloud.
//
// The device-lifecycle service holds one `Connection` (the AWS IoT Core
// connection or the second-generation connection) and watches it through an
// `OnStatusChangeFunc`. Each connection kind supplies a `Vendor` (its
// `provider`) with the few hooks the common bridge to the hub needs.
//
//   std::unique_ptr<cloud::Connection> c = aws::New(record);
//   c->SetOnStatusChangeCallback([](int code) { auto e = cloud::GetError(code); ... });
//   c->Start();
//   ...
//   c->Reconnect();
//   c->Stop();
#include <cstdint>
#include <functional>
#include <string>

#include "vyrclient/pkg/ipc/msg.pb.h"
#include "zne-core/internal/base/error.hpp"

namespace cloud {

// The status a connection reports through OnConnectionCallback, the hub and
// the owner's OnStatusChangeFunc; 0 or less means connected.
using ConnectionStatusCode = int;

inline constexpr ConnectionStatusCode StatusConnected = 0;
inline constexpr ConnectionStatusCode StatusDisconnected = 1;
inline constexpr ConnectionStatusCode StatusConnectFailed = 2;
// Sent by no connection; the owner's status callback reads it as "connecting".
inline constexpr ConnectionStatusCode StatusConnecting = 20;

// Error codes known to GetError (1 to 19, each with its own text).
enum ErrorCode : int {
  ErrNone = 0,
  ErrFailed = 1,
  ErrLocked = 2,
  ErrNoAuth = 3,
  ErrAuthFailed = 4,
  ErrRegisterFailed = 5,
  ErrRegisterBadResponse = 6,
  ErrRegisterRenewCertSuccess = 7,
  ErrRegisterRenewCertFailed = 8,
  ErrRegisterNotSupported = 9,
  ErrRegisterCannotOpenFile = 10,
  ErrRegisterCannotWriteFile = 11,
  ErrConnectCannotCreateSession = 12,
  ErrConnectCannotSetTLSVersion = 13,
  ErrConnectCannotSetTLSCert = 14,
  ErrConnectCannotInitAWS = 15,
  ErrConnectCannotInitAzure = 16,
  ErrConnectNotEnoughSpace = 17,
  ErrConnectCannotReadCert = 18,
  ErrRequestReinit = 19,
};

// No error for 0; otherwise the code's fixed text ("locked" for 2, "unknown
// error code" for anything outside 1..19).
base::Status GetError(int code);

// Called with a ConnectionStatusCode.
using OnStatusChangeFunc = std::function<void(int)>;
// Reported JSON text in; 0 when the report was sent.
using ReportedFunc = std::function<int(const std::string&)>;
// One device-to-cloud message in; 0 when it was sent.
using D2CMessageFunc = std::function<int(const ipc::MessageData&)>;

// A cloud connection as its owner sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Drops the link to the cloud (if up) and opens it again.
  virtual base::Status Reconnect() = 0;
  // Sends reported device-twin state; 0 when the report was sent.
  virtual int Report(const std::string& reported) = 0;
  // Sends one device-to-cloud message; 0 when it was sent.
  virtual int SendMessage(const ipc::MessageData& message) = 0;
  // Installs the owner's status callback.
  virtual void SetOnStatusChangeCallback(OnStatusChangeFunc f) = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

// The per-cloud hooks the common bridge calls; one implementation per
// connection kind.
class Vendor {
 public:
  virtual ~Vendor() = default;
  // The reply text that goes back to the cloud for a command.
  virtual std::string CmdResponse(const std::string& payload, int64_t code) = 0;
  // The message part of the status log line.
  virtual std::string ConnectionStateStr(int status, int reason) = 0;
  // Dotted JSON path of the complete desired state in a complete-desired payload.
  virtual std::string GetCompleteDesiredKey() = 0;
  // Dotted JSON path of the installations report.
  virtual std::string GetInstallationReportedKey() = 0;
  // The partial desired state taken out of a partial-desired payload.
  virtual std::string GetPartialDesired(const std::string& payload) = 0;
  // Whether a report's result code means success.
  virtual bool IsReportSuccess(int result) = 0;
  // Text form of a message error code.
  virtual std::string MessageErrStr(int code) = 0;
  // The text that is actually reported, from the hub's reported text.
  virtual std::string ReportedFilter(const std::string& reported) = 0;
  // Vendor start-up.
  virtual base::Status Start() = 0;
};

}  // namespace cloud
