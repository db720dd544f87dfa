// The Lua function runner: one Lua 5.4 interpreter per process.
#include <mutex>

#include <lua.hpp>

#include "zne-core/pkg/basics/basics.hpp"

namespace basics {

namespace {

// L stays null when the interpreter cannot be created, and Do checks for that before touching the
// stack.
struct LuaState {
  lua_State* L = nullptr;
  std::mutex mu;
};

LuaState& state() {
  // Lives as long as the process.
  static auto* s = [] {
    auto* st = new LuaState;
    st->L = luaL_newstate();
    if (st->L) luaL_openlibs(st->L);
    return st;
  }();
  return *s;
}

// The text is copied before the pop, because m points into memory owned by Lua.
std::string popError(lua_State* L) {
  const char* m = lua_tostring(L, -1);
  std::string text = m ? m : "unknown Lua error";
  lua_pop(L, 1);
  return text;
}

}  // namespace

LuaResult Do(std::string_view name, std::string_view request) {
  LuaState& s = state();
  std::lock_guard lk(s.mu);
  lua_State* L = s.L;
  if (!L) return {"{}", base::Error("cannot create the Lua interpreter")};
  int top = lua_gettop(L);
  std::string entry = LuaAppFolder() + "/lib/index.lua";
  if (luaL_dofile(L, entry.c_str()) != LUA_OK) {
    std::string err = popError(L);
    lua_settop(L, top);
    return {"{}", base::Error(err)};
  }
  lua_settop(L, top);
  // An undefined name pushes nil, and calling nil makes lua_pcall fail.
  lua_getglobal(L, std::string(name).c_str());
  lua_pushlstring(L, request.data(), request.size());
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    std::string err = popError(L);
    lua_settop(L, top);
    return {"{}", base::Error(err)};
  }
  size_t len = 0;
  const char* text = luaL_tolstring(L, -1, &len);  // the result's text form
  std::string out(text ? text : "", len);
  // Must follow the copy into out: popping lets Lua free text.
  lua_settop(L, top);
  return {out, std::nullopt};
}

}  // namespace basics
