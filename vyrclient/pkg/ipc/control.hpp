#pragma once
// Control messages on a connection's Message stream, and small helpers on
// the ExportEngine messages.
//
// A control message is a MessageData whose MessageID is -1 and whose Data is
// the control word, every other field empty. A receiver takes a message for a
// word when the message is present, its MessageID is negative and its Data is
// the word byte for byte.
#include <string>

#include "vyrclient/pkg/ipc/msg.pb.h"

namespace ipc {

inline constexpr const char* kRegisterReceiver = "register-receiver";
inline constexpr const char* kRegisterOk = "register-ok";
inline constexpr const char* kDeregisterReceiver = "deregister-receiver";
inline constexpr const char* kDeregisterOk = "deregister-ok";
inline constexpr const char* kTerminateSend = "terminate-send";
inline constexpr const char* kTerminateOk = "terminate-ok";

// A new control message carrying `word`.
MessageData ControlMessage(const std::string& word);
// True when `m` is present and is the control message for `word`.
bool IsControlMessage(const MessageData* m, const std::string& word);

// hub side -> connection
MessageData RegisterReceiverRequest();
bool IsRegisterReceiverRequest(const MessageData* m);
MessageData DeregisterReceiverRequest();
bool IsDeregisterReceiverRequest(const MessageData* m);
MessageData TerminateRequest();
bool IsTerminateRequest(const MessageData* m);

// connection -> hub side
MessageData RegisterReceiverResponse();
bool RegisterReceiverState(const MessageData* m);
MessageData DeregisterReceiverResponse();
bool DeregisterReceiverState(const MessageData* m);
MessageData TerminateResponse();
bool TerminateState(const MessageData* m);

// {"state":S,"payload":P}: S the reply's StateCode, P its Payload as a JSON
// value, or null when the Payload is not JSON (an empty one included).
std::string ResponseString(const CmdReply& reply);

}  // namespace ipc
