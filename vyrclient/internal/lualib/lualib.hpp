#pragma once
// The daemon's Lua folder and the Lua modules it carries in memory.
#include <map>
#include <string>
#include <string_view>

namespace lualib {

// configFolderPath of the settings joined with "lua".
const std::string& LuaFolderPath();

// The embedded files by name; one: "json.lua", a module that encodes and
// decodes JSON (json.encode(value), json.decode(text)).
const std::map<std::string, std::string_view>& Files();

}  // namespace lualib
