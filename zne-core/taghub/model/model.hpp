#pragma once
// The tag model shared by the tag providers: tag definitions, access requests,
// the tag name rule and the checks, written once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zne-core/internal/base/error.hpp"
#include "zne-core/taghub/core/json.hpp"

namespace taghub::model {

using Json = core::Json;

// "^[a-zA-Z0-9~._-]{1,128}$"
bool ValidateName(std::string_view name);

struct Tag {
  std::string PrvdName, SrcName, TagName, DataType;
  uint32_t DataSize = 0;
  std::string DataUnit, Access;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct SystemTag {
  Tag tag;
  uint64_t Duration = 0;
  Json Default;
};

struct AccessData {
  std::string Prvd, Source, Tag;
  uint64_t Timestamp = 0;
  std::string DataType;
  Json DataValue;
};

struct AccessMethod {
  std::string Method;
  AccessData Data;
};

Json ToJson(const Tag& t);
Json ToJson(const AccessData& a);
Json ToJson(const std::vector<Tag>& tags);

// Decoding from JSON: keys matched exactly, else without regard to case; a
// member of the wrong kind fails ("json: cannot unmarshal … into … of type …").
base::Result<Tag> TagFromJson(const Json& j);
base::Result<std::vector<Tag>> TagsFromJson(const Json& j);
base::Result<AccessData> AccessDataFromJson(const Json& j);
base::Result<AccessMethod> AccessMethodFromJson(const Json& j);

// The checks of the records; the error names the first failing field:
// "Key: 'Tag.PrvdName' Error:Field validation for 'PrvdName' failed on the 'tagname' tag".
base::Status ValidateTag(const Tag& t);
base::Status ValidateAccessData(const AccessData& a);

// Printable ASCII (0x20..0x7e) only.
bool PrintAscii(std::string_view s);
// The case-insensitive look-up used by the decoders; nullptr when absent.
const Json* FindKey(const Json& obj, std::string_view key);
// A text member ("" when absent); an error when present but not a text.
base::Result<std::string> TextMember(const Json& obj, std::string_view key, std::string_view record);

// The thirteen type names a tag definition accepts ("bytearray" is not one).
bool TagTypeName(std::string_view name);

}  // namespace taghub::model
