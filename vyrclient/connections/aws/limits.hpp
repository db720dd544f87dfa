#pragma once
// Bounds on what the AWS connection accepts from the broker and the hub.
#include "vyrclient/connections/cloud/text.hpp"

namespace aws {

using cloud::kMaxDepth;
using cloud::kMaxPayload;
using cloud::ParseBounded;
using cloud::TextForm;

}  // namespace aws
