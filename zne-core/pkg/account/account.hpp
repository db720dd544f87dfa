#pragma once
// The platform's accounts: users, roles and the permissions roles grant.
//
// The records live in a relational account store reached through one store
// handle. In this system no store is configured, so every operation that
// reads or writes the store fails at once with ErrNoStore (lists are empty,
// checks answer as for a failing store). The records, their JSON forms and
// the rules that need no store (validation, bcrypt, flags, admin checks)
// are complete.
//
// Passwords are hashed with bcrypt (cost 10 or more); a password longer than
// 72 bytes is refused, since bcrypt would silently ignore the rest.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace account {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view FlagPasswordMustChange = "[passwordMustChange]";
inline constexpr std::string_view FlagPasswordChangeRemind = "[passwordChangeRemind]";
inline constexpr std::string_view PermAccountRW = "SYS_ACCOUNT_RW";
inline constexpr int BcryptCost = 10;
inline constexpr std::size_t MaxPasswordBytes = 72;

// ---- the store handle ----

// The account store (an opaque handle; none is configured in this system).
class Store {
 public:
  virtual ~Store() = default;
};
// Sets or clears the process's store handle (read under a lock by every
// operation).
void SetStore(std::shared_ptr<Store> store);
std::shared_ptr<Store> GetStore();
// "account store is not configured"
extern const char* const ErrNoStore;

// ---- records ----

struct Permission {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Description;  // "description"

  base::Status Add() const;
  base::Status Delete() const;
};
using PermSet = std::map<std::string, Permission>;

struct RoleUser {
  std::int64_t ID = 0;  // "id"
  std::string Name;     // "name"
};

struct UserRole {
  std::int64_t ID = 0;  // "id"
  std::string Name;     // "name"
};

struct Role {
  std::int64_t ID = 0;
  Time CreatedAt{}, UpdatedAt{};
  std::string Name;
  std::optional<std::string> Description;
  std::vector<Permission> Permissions;        // not written
  std::vector<std::string> PermissionsBody;   // "permissions", left out when empty
  std::vector<RoleUser> Users;                // "users"

  base::Status Add();
  base::Status Update();
  base::Status Delete();
  base::Status Get();
  bool IsExistByName() const;
  // Rebuilds Permissions from PermissionsBody (in its order) when Permissions
  // is empty or PermissionsBody is given; "invalid permission" for an
  // unknown id.
  base::Status fillPermissions(const PermSet& known);
  // Name 1..64 characters, description at most 512.
  base::Status Validate() const;
};

struct User {
  std::int64_t ID = 0;
  Time CreatedAt{}, UpdatedAt{};
  std::string Name;
  std::optional<std::string> Email;
  std::optional<std::string> Description;
  std::vector<Role> Roles;
  std::optional<bool> IsActive;
  std::string Password;  // the stored bcrypt hash; never written
  std::optional<Time> ExpiredAfter;
  std::optional<Time> ChangedPasswordAt;
  std::string Flag;
  std::optional<Time> RemindPasswordExpiredAfter;
  std::optional<std::string> UserPassword, OldPassword, NewPassword;  // read only
  std::vector<std::string> Permissions;
  std::string Token;

  // Store operations (fail with ErrNoStore here).
  base::Status Add();
  base::Status Get();
  base::Status GetByName();
  base::Result<std::string> GetNameByID() const;
  bool IsExistByID() const;
  bool IsExistByName() const;
  bool IsLastActiveAdmin() const;
  base::Status Update(bool passwordChanged);
  base::Status AddFlag(std::string_view marker);
  base::Status RemoveFlag(std::string_view marker);
  base::Status Delete();

  // Rules without the store.
  bool IsAdmin() const;
  bool IsExpired(Time now = std::chrono::system_clock::now()) const;
  bool CanManageUser() const;
  bool IsCorrectPassword(std::string_view password) const;
  // Name 1..64, e-mail empty or an address, description <= 512, passwords
  // 8..256 characters and at most 72 bytes.
  base::Status Validate() const;
  // What happens before every save: e-mail lower-cased, a new password
  // replaced by its hash (an error when it cannot be hashed).
  base::Status beforeSave(std::string_view newPassword);
  // Sets the password-change bookkeeping of Update on the record.
  void markPasswordChanged(bool flag, Time now);

  // [{"id": role id}, ...]
  nlohmann::json MarshalRoles() const;
  // The JSON form: "roles" first, never the hash nor any password member.
  nlohmann::ordered_json MarshalJSON() const;
};

void from_json(const nlohmann::json& j, Permission& p);
void to_json(nlohmann::json& j, const Permission& p);
void from_json(const nlohmann::json& j, Role& r);
nlohmann::ordered_json RoleJSON(const Role& r);
void from_json(const nlohmann::json& j, User& u);

// Role YAML form: id, name, description, permissions.
std::string RoleYAML(const Role& r);

std::vector<Permission> GetPermissions();
PermSet GetPermissionSet();
std::vector<Role> GetRoles();

// The bcrypt hash of a password (cost BcryptCost); "" after logging
// "hash password: <reason>" when it cannot be made (also for a password
// longer than 72 bytes).
std::string generateHashPassword(std::string_view password);
// Whether a password matches a bcrypt hash; false for an empty hash.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace account
