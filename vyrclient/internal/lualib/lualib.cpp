/*
 * Holds the Lua source of a JSON module in the program itself and hands it out by file name, next
 * to the path of a Lua folder below the configured one. Nothing here writes the file or starts
 * Lua; a caller takes the text from the map and loads it into an interpreter of its own. Both
 * functions build their answer on the first call and return a reference to that one object from
 * then on, so the settings must be ready before the path is first asked for.
 */
#include "vyrclient/internal/lualib/lualib.hpp"

#include <filesystem>

#include "vyrclient/internal/util/settings.hpp"

namespace lualib {

namespace {

constexpr std::string_view kJSONLua = R"LUA(-- json.lua: JSON encoding and decoding for Lua 5.4.
--   local json = require("json")
--   json.encode({a = {1, 2}})   --> '{"a":[1,2]}'
--   json.decode('{"a":[1,2]}')  --> {a = {1, 2}}
-- Tables with keys 1..n only are arrays; an empty table is an empty array.
-- json.null stands for JSON null inside decoded tables.
local json = { _version = "1.0" }

json.null = setmetatable({}, { __tostring = function() return "null" end })

local escapes = {
  ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
  ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t",
}

local function escape_char(c)
  return escapes[c] or string.format("\\u%04x", c:byte())
end

local encode

local function is_array(t)
  local n = 0
  for k in pairs(t) do
    if math.type(k) ~= "integer" or k < 1 then return false end
    n = n + 1
  end
  for i = 1, n do
    if t[i] == nil then return false end
  end
  return true, n
end

local function encode_table(t, stack)
  if stack[t] then error("circular reference") end
  stack[t] = true
  local out = {}
  local arr, n = is_array(t)
  if arr then
    for i = 1, n do out[i] = encode(t[i], stack) end
    stack[t] = nil
    return "[" .. table.concat(out, ",") .. "]"
  end
  local keys = {}
  for k in pairs(t) do
    if type(k) ~= "string" then error("invalid key type: " .. type(k)) end
    keys[#keys + 1] = k
  end
  table.sort(keys)
  for i, k in ipairs(keys) do out[i] = encode(k, stack) .. ":" .. encode(t[k], stack) end
  stack[t] = nil
  return "{" .. table.concat(out, ",") .. "}"
end

encode = function(v, stack)
  local tv = type(v)
  if v == nil or v == json.null then return "null" end
  if tv == "boolean" then return tostring(v) end
  if tv == "string" then return '"' .. v:gsub('[%c"\\]', escape_char) .. '"' end
  if tv == "number" then
    if v ~= v or v == math.huge or v == -math.huge then error("unexpected number value: " .. tostring(v)) end
    if math.type(v) == "integer" then return string.format("%d", v) end
    if v == math.floor(v) and math.abs(v) < 1e15 then return string.format("%d", v) end
    return string.format("%.14g", v)
  end
  if tv == "table" then return encode_table(v, stack or {}) end
  error("unexpected type: " .. tv)
end

function json.encode(v) return encode(v, {}) end

local decode_value

local function fail(s, i, msg)
  local line, col = 1, 1
  for j = 1, i - 1 do
    if s:sub(j, j) == "\n" then line, col = line + 1, 1 else col = col + 1 end
  end
  error(string.format("%s at line %d col %d", msg, line, col))
end

local function skip(s, i)
  local _, e = s:find("^[ \t\r\n]*", i)
  return e + 1
end

local function codepoint_to_utf8(n)
  return utf8.char(n)
end

local function decode_string(s, i)
  local out, j = {}, i + 1
  while true do
    local c = s:sub(j, j)
    if c == "" then fail(s, i, "unterminated string") end
    if c == '"' then return table.concat(out), j + 1 end
    if c:byte() < 32 then fail(s, j, "control character in string") end
    if c == "\\" then
      local e = s:sub(j + 1, j + 1)
      local simple = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }
      if simple[e] then
        out[#out + 1] = simple[e]
        j = j + 2
      elseif e == "u" then
        local hex = s:match("^%x%x%x%x", j + 2)
        if not hex then fail(s, j, "invalid unicode escape") end
        local n = tonumber(hex, 16)
        j = j + 6
        if n >= 0xd800 and n <= 0xdbff then
          local lo = s:match("^\\u(%x%x%x%x)", j)
          if lo then
            local m = tonumber(lo, 16)
            if m >= 0xdc00 and m <= 0xdfff then
              n = 0x10000 + (n - 0xd800) * 0x400 + (m - 0xdc00)
              j = j + 6
            end
          end
        end
        out[#out + 1] = codepoint_to_utf8(n)
      else
        fail(s, j, "invalid escape")
      end
    else
      out[#out + 1] = c
      j = j + 1
    end
  end
end

local function decode_number(s, i)
  local num = s:match("^-?%d+%.?%d*[eE]?[-+]?%d*", i)
  if not num or num == "" then fail(s, i, "invalid number") end
  local n = math.tointeger(tonumber(num)) or tonumber(num)
  if not n then fail(s, i, "invalid number '" .. num .. "'") end
  return n, i + #num
end

local literals = { ["true"] = true, ["false"] = false, ["null"] = json.null }

decode_value = function(s, i, depth)
  if depth > 512 then fail(s, i, "nesting too deep") end
  i = skip(s, i)
  local c = s:sub(i, i)
  if c == "{" then
    local obj = {}
    i = skip(s, i + 1)
    if s:sub(i, i) == "}" then return obj, i + 1 end
    while true do
      i = skip(s, i)
      if s:sub(i, i) ~= '"' then fail(s, i, "expected string for key") end
      local k
      k, i = decode_string(s, i)
      i = skip(s, i)
      if s:sub(i, i) ~= ":" then fail(s, i, "expected ':' after key") end
      local v
      v, i = decode_value(s, i + 1, depth + 1)
      obj[k] = v
      i = skip(s, i)
      local d = s:sub(i, i)
      i = i + 1
      if d == "}" then return obj, i end
      if d ~= "," then fail(s, i - 1, "expected '}' or ','") end
    end
  elseif c == "[" then
    local arr, n = {}, 0
    i = skip(s, i + 1)
    if s:sub(i, i) == "]" then return arr, i + 1 end
    while true do
      local v
      v, i = decode_value(s, i, depth + 1)
      n = n + 1
      arr[n] = v
      i = skip(s, i)
      local d = s:sub(i, i)
      i = i + 1
      if d == "]" then return arr, i end
      if d ~= "," then fail(s, i - 1, "expected ']' or ','") end
    end
  elseif c == '"' then
    return decode_string(s, i)
  elseif c == "-" or c:match("%d") then
    return decode_number(s, i)
  end
  for word, v in pairs(literals) do
    if s:sub(i, i + #word - 1) == word then return v, i + #word end
  end
  fail(s, i, "unexpected character '" .. c .. "'")
end

function json.decode(s)
  if type(s) ~= "string" then error("expected argument of type string, got " .. type(s)) end
  local v, i = decode_value(s, 1, 0)
  i = skip(s, i)
  if i <= #s then fail(s, i, "trailing garbage") end
  return v
end

return json
)LUA";

}  // namespace

// A later change of ConfigFolderPath is not seen here, so code that moves the folder has to do it
// before the first call.
const std::string& LuaFolderPath() {
  // Joining through filesystem::path adds a separator just where one is needed: "/a" and "/a/"
  // both give "/a/lua". The language guards the initialization of a static local, so first calls
  // from several threads need no lock.
  static const std::string path = (std::filesystem::path(util::GetCloudSetting().ConfigFolderPath) / "lua").string();
  return path;
}

// The views point into a string literal that lives as long as the process, so a caller may keep
// them without copying the text.
const std::map<std::string, std::string_view>& Files() {
  // Another module needs its own literal and one more entry here. A view made this way ends at the
  // first zero byte, so the Lua text must not contain one.
  static const std::map<std::string, std::string_view> files{{"json.lua", kJSONLua}};
  return files;
}

}  // namespace lualib
