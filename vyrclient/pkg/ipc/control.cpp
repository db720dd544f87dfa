/*
 * Builds and recognises the control messages that travel on a Message stream among ordinary data,
 * and renders a command reply as JSON text. The request and response wrappers all go through
 * ControlMessage and IsControlMessage, so both ends of a handshake agree on the id and the word.
 * ResponseString stands apart from them.
 */
#include "vyrclient/pkg/ipc/control.hpp"

#include <nlohmann/json.hpp>
#include "zne-core/internal/base/json.hpp"

namespace ipc {

MessageData ControlMessage(const std::string& word) {
  MessageData m;
  m.set_messageid(-1);
  m.set_data(word);
  return m;
}

bool IsControlMessage(const MessageData* m, const std::string& word) {
  // The null test comes first, so each wrapper below answers false for an absent message.
  return m != nullptr && m->messageid() < 0 && m->data() == word;
}

MessageData RegisterReceiverRequest() { return ControlMessage(kRegisterReceiver); }
bool IsRegisterReceiverRequest(const MessageData* m) { return IsControlMessage(m, kRegisterReceiver); }
MessageData DeregisterReceiverRequest() { return ControlMessage(kDeregisterReceiver); }
bool IsDeregisterReceiverRequest(const MessageData* m) { return IsControlMessage(m, kDeregisterReceiver); }
MessageData TerminateRequest() { return ControlMessage(kTerminateSend); }
bool IsTerminateRequest(const MessageData* m) { return IsControlMessage(m, kTerminateSend); }

MessageData RegisterReceiverResponse() { return ControlMessage(kRegisterOk); }
bool RegisterReceiverState(const MessageData* m) { return IsControlMessage(m, kRegisterOk); }
MessageData DeregisterReceiverResponse() { return ControlMessage(kDeregisterOk); }
bool DeregisterReceiverState(const MessageData* m) { return IsControlMessage(m, kDeregisterOk); }
MessageData TerminateResponse() { return ControlMessage(kTerminateOk); }
bool TerminateState(const MessageData* m) { return IsControlMessage(m, kTerminateOk); }

std::string ResponseString(const CmdReply& reply) {
  nlohmann::ordered_json o;
  o["state"] = reply.statecode();
  // The payload is nested as a value, not as quoted text: StateCode 200 with payload {"a":1} gives
  // {"state":200,"payload":{"a":1}}.
  auto p = base::parseJson<nlohmann::ordered_json>(reply.payload());
  o["payload"] = p.is_discarded() ? nlohmann::ordered_json(nullptr) : std::move(p);
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ipc
