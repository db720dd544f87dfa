/*
 * Holds the account rules: checking fields, hashing passwords, keeping the password flags and
 * converting records to and from JSON and YAML. Operations that need the store ask store() for it,
 * which answers with an error whether or not a handle is set, so the permission and role lists
 * come back empty. Checks made against those lists run before the store is asked, so their errors
 * are the ones reported first. A plain password arrives in a request member, and beforeSave turns
 * it into the hash kept in Password.
 */
#include "zne-core/pkg/account/account.hpp"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <yaml-cpp/yaml.h>

#include "zne-core/internal/base/timefmt.hpp"
#include "zne-core/pkg/basics/basics.hpp"

namespace account {

const char* const ErrNoStore = "account store is not configured";

namespace {

// Guards the pointer only, not the store behind it. GetStore hands out a shared copy, so a store
// in use stays alive when SetStore replaces it.
std::mutex storeMu;
std::shared_ptr<Store> storeHandle;

// Every store operation starts here: without a handle it fails at once.
base::Result<std::shared_ptr<Store>> store() {
  auto s = GetStore();
  if (!s) return base::fail(ErrNoStore);
  // No store kind is built into this system; a handle of an unknown kind
  // cannot be queried.
  return base::fail("account store is not supported");
}

base::Logger log() { return basics::Logger().WithField("origin", "account"); }

// Counts UTF-8 characters by skipping continuation bytes, those whose top bits are 10. "é" is the
// bytes C3 A9 and counts as one.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Both bounds are inclusive and count characters, not bytes; `what` is the field name shown in the
// message.
base::Status checkLength(std::string_view what, std::string_view v, std::size_t min, std::size_t max) {
  std::size_t n = runeCount(v);
  if (n < min || n > max) return base::failf("%s must be %d to %d characters", what, min, max);
  return {};
}

bool isEmail(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  if (s.find('@', at + 1) != std::string_view::npos) return false;
  // The lambda takes unsigned char because isspace is undefined for the negative values a plain
  // char can hold.
  if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) || c < 0x20; })) return false;
  return s.substr(at + 1).find('.') != std::string_view::npos;
}

// Applies two separate limits, one in characters and one in bytes. Forty "é" are within 8 to 256
// characters but take 80 bytes, so they are refused by the second. A password that was not given
// passes.
base::Status checkPassword(std::string_view what, const std::optional<std::string>& p) {
  if (!p) return {};
  if (auto ok = checkLength(what, *p, 8, 256); !ok) return ok;
  if (p->size() > MaxPasswordBytes) return base::failf("%s must be at most %d bytes", what, MaxPasswordBytes);
  return {};
}

// Searches from the start after each erase, so a marker formed by the joined remains is removed
// too. The marker must not be empty, because find would match it forever.
void removeAll(std::string& s, std::string_view marker) {
  for (auto pos = s.find(marker); pos != std::string::npos; pos = s.find(marker)) s.erase(pos, marker.size());
}

}  // namespace

void SetStore(std::shared_ptr<Store> s) {
  std::lock_guard lk(storeMu);
  storeHandle = std::move(s);
}

std::shared_ptr<Store> GetStore() {
  std::lock_guard lk(storeMu);
  return storeHandle;
}

// ---- bcrypt ----

std::string generateHashPassword(std::string_view password) {
  // Checked here as well as in checkPassword, since User::Add and User::Update reach this point
  // without calling Validate.
  if (password.size() > MaxPasswordBytes) {
    log().Error("hash password: password is longer than 72 bytes");
    return {};
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the system. The resulting
  // setting string carries the method, the cost and the salt, and all three end up in the finished
  // hash.
  if (!crypt_gensalt_rn("$2b$", BcryptCost, nullptr, 0, salt, sizeof salt)) {
    log().Error(std::string("hash password: ") + std::strerror(errno));
    return {};
  }
  crypt_data data{};
  std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  // A result starting with '*' is the library's failure token and must not be stored as a hash.
  if (!h || h[0] == '*') {
    log().Error("hash password: cannot hash");
    return {};
  }
  // The pointer refers to memory inside `data`, so the text is copied into the returned string
  // before `data` goes away.
  return h;
}

// Hashes the candidate with the stored hash as the setting, so the method, cost and salt come from
// that hash. Hashes made with a different BcryptCost therefore still match after the constant is
// changed.
bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.size() > MaxPasswordBytes) return false;
  crypt_data data{};
  std::string h(hash), pw(password);
  const char* out = crypt_rn(pw.c_str(), h.c_str(), &data, sizeof data);
  if (!out || out[0] == '*') return false;
  std::size_t n = std::strlen(out);
  if (n != h.size()) return false;
  unsigned char diff = 0;  // constant-time compare
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ h[i]);
  return diff == 0;
}

// ---- permissions ----

base::Status Permission::Add() const {
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}
base::Status Permission::Delete() const {
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}

std::vector<Permission> GetPermissions() {
  if (!store()) return {};
  return {};
}

PermSet GetPermissionSet() {
  PermSet set;
  // Keyed by ID; if an ID came twice, the later record would replace the earlier one.
  for (auto& p : GetPermissions()) set[p.ID] = p;
  return set;
}

// ---- roles ----

base::Status Role::Validate() const {
  if (auto ok = checkLength("name", Name, 1, 64); !ok) return ok;
  if (Description && runeCount(*Description) > 512) return base::fail("description must be at most 512 characters");
  return {};
}

// Collects the matches in a local list and moves it in only at the end, so an unknown id leaves
// Permissions as it was. When both lists are empty it succeeds and Permissions stays empty.
base::Status Role::fillPermissions(const PermSet& known) {
  if (!Permissions.empty() && PermissionsBody.empty()) return {};
  std::vector<Permission> out;
  for (const auto& id : PermissionsBody) {
    auto it = known.find(id);
    if (it == known.end()) return base::fail("invalid permission");
    out.push_back(it->second);
  }
  Permissions = std::move(out);
  return {};
}

base::Status Role::Add() {
  // Runs before the store is asked. As the known set is empty without a working store, a role that
  // names a permission id fails with "invalid permission" and not with the store's error.
  if (auto ok = fillPermissions(GetPermissionSet()); !ok) return ok;
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}

base::Status Role::Update() {
  if (auto ok = fillPermissions(GetPermissionSet()); !ok) return ok;
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}

base::Status Role::Delete() {
  // Decided from the users held in this record, not from a fresh read. The answer is success
  // although nothing is removed.
  if (!Users.empty()) return {};  // a role that still has users stays
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}

base::Status Role::Get() {
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}

bool Role::IsExistByName() const {
  // Only a "no such record" answer means the name is free; a failing store
  // counts as taken.
  return true;
}

std::vector<Role> GetRoles() {
  if (!store()) return {};
  return {};
}

// ---- users ----

namespace {
// Compares by ID alone and ignores names. A user without roles passes; while GetRoles is empty,
// one with a role gets "invalid role".
base::Status rolesExist(const std::vector<Role>& roles) {
  auto known = GetRoles();
  for (const auto& r : roles)
    if (std::none_of(known.begin(), known.end(), [&](const Role& k) { return k.ID == r.ID; }))
      return base::fail("invalid role");
  return {};
}
}  // namespace

base::Status User::Validate() const {
  if (auto ok = checkLength("name", Name, 1, 64); !ok) return ok;
  // An empty e-mail is accepted just like a missing one, so an empty string can stand for no
  // address.
  if (Email && !Email->empty() && !isEmail(*Email)) return base::fail("email is not an e-mail address");
  if (Description && runeCount(*Description) > 512) return base::fail("description must be at most 512 characters");
  if (auto ok = checkPassword("password", UserPassword); !ok) return ok;
  if (auto ok = checkPassword("oldPassword", OldPassword); !ok) return ok;
  return checkPassword("newPassword", NewPassword);
}

// Lower-cases the e-mail in place so that spellings differing in case are saved alike. An empty
// newPassword means no change and keeps the current hash, and a failed hash also leaves Password
// untouched.
base::Status User::beforeSave(std::string_view newPassword) {
  if (Email)
    for (auto& c : *Email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!newPassword.empty()) {
    std::string h = generateHashPassword(newPassword);
    if (h.empty()) return base::fail("cannot hash the password");
    Password = std::move(h);
  }
  return {};
}

// Does nothing unless a new password is present. With one, `flag` decides whether the change time
// is set or cleared, and both password markers leave Flag in either case, since the new password
// settles them.
void User::markPasswordChanged(bool flag, Time now) {
  if (!NewPassword) return;
  if (flag)
    ChangedPasswordAt = now;
  else
    ChangedPasswordAt.reset();
  removeAll(Flag, FlagPasswordMustChange);
  removeAll(Flag, FlagPasswordChangeRemind);
}

base::Status User::Add() {
  if (auto ok = rolesExist(Roles); !ok) return ok;
  auto s = store();
  if (!s) return base::fail(s.error());
  return beforeSave(UserPassword.value_or(""));
}

base::Status User::Get() {
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}

base::Status User::GetByName() {
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}

base::Result<std::string> User::GetNameByID() const {
  auto s = store();
  if (!s) return base::fail(s.error());
  return std::string();
}

bool User::IsExistByID() const { return static_cast<bool>(store()); }
bool User::IsExistByName() const { return static_cast<bool>(store()); }

bool User::IsLastActiveAdmin() const {
  if (!IsAdmin()) return false;
  return false;  // the active administrators cannot be read without a store
}

base::Status User::Update(bool passwordChanged) {
  if (auto ok = rolesExist(Roles); !ok) return ok;
  // Changes the record before the store is asked, so the new time and flags remain in memory even
  // if Update then fails.
  markPasswordChanged(passwordChanged, std::chrono::system_clock::now());
  auto s = store();
  if (!s) return base::fail(s.error());
  return beforeSave(NewPassword.value_or(""));
}

base::Status User::AddFlag(std::string_view marker) {
  if (Flag.find(marker) != std::string::npos) return {};
  Flag += marker;
  // Without this, a pending NewPassword would make Update strip the very marker just added, for
  // example "[passwordMustChange]", through markPasswordChanged. It also makes beforeSave keep the
  // present hash.
  NewPassword.reset();
  return Update(true);
}

base::Status User::RemoveFlag(std::string_view marker) {
  // An absent marker counts as done and causes no update.
  if (Flag.find(marker) == std::string::npos) return {};
  removeAll(Flag, marker);
  // Clearing the new password keeps Update from touching the change time or the other password
  // marker.
  NewPassword.reset();
  return Update(true);
}

base::Status User::Delete() {
  auto s = store();
  if (!s) return base::fail(s.error());
  return {};
}

bool User::IsAdmin() const {
  return std::any_of(Roles.begin(), Roles.end(), [](const Role& r) { return r.ID < 2; });
}

// The moment of expiry already counts as expired, so now equal to ExpiredAfter gives true. A user
// without the value does not expire.
bool User::IsExpired(Time now) const { return ExpiredAfter && !(now < *ExpiredAfter); }

// Looks at the user's own list of permission ids; permissions held by the entries in Roles are not
// consulted.
bool User::CanManageUser() const {
  return std::find(Permissions.begin(), Permissions.end(), PermAccountRW) != Permissions.end();
}

bool User::IsCorrectPassword(std::string_view password) const { return CheckPassword(Password, password); }

nlohmann::json User::MarshalRoles() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : Roles) out.push_back({{"id", r.ID}});
  return out;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the output. Missing optional values are written as null, whereas an empty flag is left out.
nlohmann::ordered_json User::MarshalJSON() const {
  nlohmann::ordered_json j;
  nlohmann::ordered_json roles = nlohmann::ordered_json::array();
  for (const auto& r : Roles) roles.push_back({{"id", r.ID}, {"name", r.Name}});
  j["roles"] = std::move(roles);
  j["id"] = ID;
  j["createdAt"] = base::rfc3339(CreatedAt);
  j["name"] = Name;
  j["email"] = Email ? nlohmann::ordered_json(*Email) : nlohmann::ordered_json(nullptr);
  j["description"] = Description ? nlohmann::ordered_json(*Description) : nlohmann::ordered_json(nullptr);
  j["isActive"] = IsActive ? nlohmann::ordered_json(*IsActive) : nlohmann::ordered_json(nullptr);
  j["passwordChangedAt"] =
      ChangedPasswordAt ? nlohmann::ordered_json(base::rfc3339(*ChangedPasswordAt)) : nlohmann::ordered_json(nullptr);
  if (!Flag.empty()) j["flag"] = Flag;
  j["permissions"] = Permissions;
  return j;
}

// ---- JSON and YAML forms ----

namespace {
// A missing key and a null both leave `out` at its present value. A value of the wrong type makes
// the JSON library throw, so callers must be ready for its exceptions.
template <class T>
void opt(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
// As for opt, null does not clear a value that is already there; after decoding into a new record,
// null and a missing key look alike.
template <class T>
void optional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}
}  // namespace

void from_json(const nlohmann::json& j, Permission& p) {
  opt(j, "id", p.ID);
  opt(j, "name", p.Name);
  opt(j, "description", p.Description);
}
void to_json(nlohmann::json& j, const Permission& p) {
  j = {{"id", p.ID}, {"name", p.Name}, {"description", p.Description}};
}

void from_json(const nlohmann::json& j, Role& r) {
  opt(j, "id", r.ID);
  opt(j, "name", r.Name);
  optional(j, "description", r.Description);
  // The ids go into PermissionsBody; fillPermissions later resolves them into Permissions.
  opt(j, "permissions", r.PermissionsBody);
  // Users are appended, so decode into a new Role or the earlier entries remain. Anything but an
  // array is ignored.
  if (auto it = j.find("users"); it != j.end() && it->is_array())
    for (const auto& u : *it) {
      RoleUser ru;
      opt(u, "id", ru.ID);
      opt(u, "name", ru.Name);
      r.Users.push_back(ru);
    }
}

// Writes the ids from PermissionsBody, not the resolved Permissions. An empty id list is left out,
// while "users" is written even when it is an empty array.
nlohmann::ordered_json RoleJSON(const Role& r) {
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["description"] = r.Description ? nlohmann::ordered_json(*r.Description) : nlohmann::ordered_json(nullptr);
  if (!r.PermissionsBody.empty()) j["permissions"] = r.PermissionsBody;
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const auto& u : r.Users) users.push_back({{"id", u.ID}, {"name", u.Name}});
  j["users"] = std::move(users);
  return j;
}

void from_json(const nlohmann::json& j, User& u) {
  opt(j, "id", u.ID);
  opt(j, "name", u.Name);
  optional(j, "email", u.Email);
  optional(j, "description", u.Description);
  optional(j, "isActive", u.IsActive);
  opt(j, "flag", u.Flag);
  // The plain password goes into UserPassword, never into Password, so a JSON body cannot supply a
  // stored hash directly.
  optional(j, "password", u.UserPassword);
  optional(j, "oldPassword", u.OldPassword);
  optional(j, "newPassword", u.NewPassword);
  opt(j, "permissions", u.Permissions);
  // Takes only the id and name of each role and appends them, so start from a new User here too.
  if (auto it = j.find("roles"); it != j.end() && it->is_array())
    for (const auto& rj : *it) {
      Role r;
      opt(rj, "id", r.ID);
      opt(rj, "name", r.Name);
      u.Roles.push_back(std::move(r));
    }
}

// Unlike RoleJSON, a missing description becomes an empty string, and "permissions" is written
// even when the list is empty.
std::string RoleYAML(const Role& r) {
  YAML::Emitter e;
  e << YAML::BeginMap << YAML::Key << "id" << YAML::Value << r.ID << YAML::Key << "name" << YAML::Value << r.Name
    << YAML::Key << "description" << YAML::Value << r.Description.value_or("") << YAML::Key << "permissions"
    << YAML::Value << YAML::BeginSeq;
  for (const auto& p : r.PermissionsBody) e << p;
  e << YAML::EndSeq << YAML::EndMap;
  return e.c_str();
}

}  // namespace account
