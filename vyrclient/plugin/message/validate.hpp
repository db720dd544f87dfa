#pragma once
// The checks every message group passes before it is stored through a route
// or a command. Errors are plain texts; nothing is stored on an error.
#include <string_view>
#include <vector>

#include "vyrclient/internal/messages/group/group.hpp"
#include "zne-core/internal/base/error.hpp"

namespace message {

// Decodes, checks and completes one group body: carriage returns removed
// from "format", the field ranges (one validator line per failed field:
// "Key: 'ConfEntry.Threshold.Mode' Error:Field validation for 'Mode' failed
// on the 'required' tag"), the sampling mode (empty becomes
// "allChangedValues"), "enable" present as true or false, properties and
// selection names, then paramCheck. The connection id is not used.
base::Result<group::ConfEntry> validateMessage(std::string_view connectionID, std::string_view body);

// The same for a JSON array of groups; the first error ends the check.
base::Result<std::vector<group::ConfEntry>> validateMessages(std::string_view connectionID, std::string_view body);

// Mode-dependent checks, then the derived pollingInterval (unless
// customSamplingRate) and onChange.
base::Result<group::ConfEntry> paramCheck(group::ConfEntry c);

}  // namespace message
