/*
 * Checks password handling, validation, lookups without a store, permission rules and the JSON and
 * YAML forms of users and roles. The tests run without a database: they work on objects in memory,
 * and the second one sets the store to null to see how calls fail. Within a test one object is
 * changed step by step, so the order of the statements matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "zne-core/pkg/account/account.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Account, BcryptHashesWithCostTenAndRefusesLongPasswords) {
  std::string h = account::generateHashPassword("correct horse");
  ASSERT_EQ(h.rfind("$2b$10$", 0), 0u) << h;
  account::User u;
  u.Password = h;
  EXPECT_TRUE(u.IsCorrectPassword("correct horse"));
  EXPECT_FALSE(u.IsCorrectPassword("correct horsE"));
  // An empty stored hash matches nothing, not even the empty password.
  u.Password.clear();
  EXPECT_FALSE(u.IsCorrectPassword(""));

  // Bcrypt takes at most 72 bytes of input, so 73 gives an empty hash and 72 is the longest
  // password accepted.
  std::string long73(73, 'a');
  EXPECT_EQ(account::generateHashPassword(long73), "");
  EXPECT_EQ(account::generateHashPassword(std::string(72, 'a')).rfind("$2b$10$", 0), 0u);
  u.UserPassword = long73;
  u.Name = "admin";
  EXPECT_FALSE(u.Validate());
  // One field changes at a time from here, so each Validate result has a single cause.
  u.UserPassword = "short";
  EXPECT_FALSE(u.Validate());
  u.UserPassword = "long enough";
  EXPECT_TRUE(u.Validate());
  u.Email = "not-an-address";
  EXPECT_FALSE(u.Validate());
  u.Email = "A@Example.com";
  ASSERT_TRUE(u.Validate());
  ASSERT_TRUE(u.beforeSave("new password"));
  EXPECT_EQ(*u.Email, "a@example.com");
  EXPECT_TRUE(u.IsCorrectPassword("new password"));
}

TEST(Account, WithoutStoreEveryLookupFailsAtOnce) {
  account::SetStore(nullptr);
  account::User u;
  u.ID = 5;
  // The time limit shows that a null store gives an error at once instead of waiting for a
  // connection.
  auto start = std::chrono::steady_clock::now();
  auto r = u.Get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), account::ErrNoStore);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(u.GetNameByID());
  EXPECT_FALSE(u.IsExistByID());
  EXPECT_TRUE(account::GetRoles().empty());
  EXPECT_TRUE(account::GetPermissions().empty());
  account::Role role;
  role.Name = "ops";
  EXPECT_TRUE(role.IsExistByName());  // a failing store counts as taken

  // Unknown permission ids are refused before anything is written.
  role.PermissionsBody = {"SYS_X"};
  auto add = role.Add();
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message(), "invalid permission");
  account::PermSet known{{"A", {"A", "a", ""}}, {"B", {"B", "b", ""}}};
  role.PermissionsBody = {"B", "A"};
  // The filled list follows the order of the request, B then A, although the known set names A
  // first.
  ASSERT_TRUE(role.fillPermissions(known));
  ASSERT_EQ(role.Permissions.size(), 2u);
  EXPECT_EQ(role.Permissions[0].ID, "B");

  // A user whose roles are not among the (empty) stored roles.
  u.Roles = {account::Role{}};
  auto upd = u.Update(true);
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), "invalid role");
}

TEST(Account, RulesAndJsonForms) {
  account::User u = nlohmann::json::parse(R"({"id":3,"name":"bob","password":"secret-pass","oldPassword":"x",
      "newPassword":"y","roles":[{"id":1,"name":"admin"}],"permissions":["SYS_ACCOUNT_RW"]})")
                        .get<account::User>();
  u.Password = account::generateHashPassword("secret-pass");
  u.Flag = std::string(account::FlagPasswordMustChange);
  // The "password" of the input lands in UserPassword; Password holds the hash.
  EXPECT_EQ(u.UserPassword, "secret-pass");
  EXPECT_TRUE(u.IsAdmin());
  EXPECT_TRUE(u.CanManageUser());
  EXPECT_FALSE(u.IsLastActiveAdmin());
  EXPECT_FALSE(u.IsExpired());
  u.ExpiredAfter = std::chrono::system_clock::now() - 1s;
  EXPECT_TRUE(u.IsExpired());

  auto j = u.MarshalJSON();
  // An ordered_json iterates in insertion order, so begin() is the first key written.
  EXPECT_EQ(j.begin().key(), "roles");
  EXPECT_EQ(j["roles"][0], (nlohmann::ordered_json{{"id", 1}, {"name", "admin"}}));
  std::string text = j.dump();
  // The search runs over the dumped text, so nested values are covered too. "$2b$" would reveal
  // the hash set above, and the quotes keep "passwordMustChange" from matching.
  for (const char* k : {"\"password\"", "\"oldPassword\"", "\"newPassword\"", "$2b$"})
    EXPECT_EQ(text.find(k), std::string::npos) << k << " in " << text;
  EXPECT_EQ(j["flag"], "[passwordMustChange]");
  EXPECT_EQ(u.MarshalRoles(), nlohmann::json::parse(R"([{"id":1}])"));

  u.markPasswordChanged(true, std::chrono::system_clock::now());
  EXPECT_EQ(u.Flag, "");
  EXPECT_TRUE(u.ChangedPasswordAt.has_value());
  u.Flag.clear();
  EXPECT_FALSE(u.MarshalJSON().contains("flag"));

  account::Role r;
  EXPECT_EQ(account::RoleJSON(r)["id"], 0);
  EXPECT_FALSE(account::RoleJSON(r).contains("permissions"));
  r.Name = "ops";
  r.PermissionsBody = {"A"};
  EXPECT_EQ(account::RoleYAML(r), "id: 0\nname: ops\ndescription: \"\"\npermissions:\n  - A");
}

}  // namespace
