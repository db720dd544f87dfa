// The JSON codec of the IPC messages (message data and payloads from members).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vyrclient/pkg/ipc/json.hpp"

// Offers the same bytes to the decoder of each message type in turn. Whatever decodes is encoded
// again, which runs the writer on values that came from arbitrary input; the encoded text is not
// compared with the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ipc::MessageData m;
  if (ipc::FromJson(in, &m)) (void)ipc::ToJson(m);
  ipc::MonitorRequest mr;
  if (ipc::FromJson(in, &mr)) (void)ipc::ToJson(mr);
  ipc::CmdReqest cmd;
  if (ipc::FromJson(in, &cmd)) (void)ipc::ToJson(cmd);
  ipc::DesiredRequest d;
  if (ipc::FromJson(in, &d)) (void)ipc::ToJson(d);
  std::vector<ipc::MonitorItem> items;
  if (ipc::FromJson(in, &items)) (void)ipc::ToJson(items);
  (void)ipc::Base64Decode(in);
  return 0;
}
