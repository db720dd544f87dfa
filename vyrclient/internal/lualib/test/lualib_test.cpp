// The embedded json.lua runs in Lua 5.4 and round-trips values.
#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "vyrclient/internal/lualib/lualib.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

// Gives the chunk's result as text, "" for a result that is no string or number. Strings from
// lua_tostring belong to the state, so the result is copied before lua_close.
std::string run(const std::string& chunk) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  auto src = lualib::Files().at("json.lua");
  EXPECT_EQ(luaL_loadbuffer(L, src.data(), src.size(), "json.lua"), LUA_OK) << lua_tostring(L, -1);
  EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  // Setting the global stands in for require("json"), which would search the disk.
  lua_setglobal(L, "json");
  std::string out;
  if (luaL_dostring(L, chunk.c_str()) != LUA_OK) out = std::string("error: ") + lua_tostring(L, -1);
  else out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  lua_close(L);
  return out;
}

TEST(LuaLib, JSONModule) {
  EXPECT_EQ(run(R"(return json.encode({b = {1, 2.5, true}, a = "x\n\"y\""}))"), R"({"a":"x\n\"y\"","b":[1,2.5,true]})");
  EXPECT_EQ(run(R"(return json.encode(json.decode([[{"k":[1,{"z":null}],"s":"\u00e9\ud83d\ude00"}]])))"),
            R"({"k":[1,{"z":null}],"s":"é😀"})");
  // The decoder turns -150.0 into an integer where it can, hence "-150" and not "-150.0".
  EXPECT_EQ(run(R"(return json.decode('{"n":-1.5e2}').n)"), "-150");
  EXPECT_NE(run(R"(return json.decode('{"a":1} x'))").find("trailing garbage"), std::string::npos);
  // Depth 513 is reached long before the missing brackets could be noticed.
  EXPECT_NE(run(R"(return json.decode(string.rep('[', 1000)))").find("nesting too deep"), std::string::npos);
}

TEST(LuaLib, FolderUnderConfigFolder) {
  seam::testing::TempRoot root;
  EXPECT_EQ(lualib::LuaFolderPath(), root.at("/var/zentrel/data/vyrclient") + "/lua");
}

}  // namespace
