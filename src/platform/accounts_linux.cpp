#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "support/owners.h"

namespace hub::platform {

namespace {

// An access list as the kernel keeps it in "system.posix_acl_access": a 4-byte version, then
// entries of a 2-byte tag, 2-byte permissions and a 4-byte id, all little-endian.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObject = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclWrite = 0x02;

struct AclEntry {
  uint16_t tag;
  uint16_t permissions;
  uint32_t id;
};

uint32_t little_endian(const unsigned char* bytes, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// The folder's access list; none when it has only the permission bits. A list that cannot be read
// or understood is answered as one entry that lets an unknown account write, so it never passes
// for a plain folder.
std::vector<AclEntry> access_list(int folder) {
  std::vector<unsigned char> bytes(1024);
  for (;;) {
    const ssize_t n = ::fgetxattr(folder, "system.posix_acl_access", bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<size_t>(n));
      break;
    }
    if (errno == ENODATA || errno == ENOTSUP) return {};
    if (errno != ERANGE || bytes.size() >= (1u << 20)) return {{kAclUser, kAclWrite, static_cast<uint32_t>(-1)}};
    bytes.resize(bytes.size() * 4);
  }
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || little_endian(bytes.data(), 4) != kAclVersion) {
    return {{kAclUser, kAclWrite, static_cast<uint32_t>(-1)}};
  }
  std::vector<AclEntry> entries;
  for (size_t at = 4; at < bytes.size(); at += 8) {
    entries.push_back({static_cast<uint16_t>(little_endian(&bytes[at], 2)),
                       static_cast<uint16_t>(little_endian(&bytes[at + 2], 2)), little_endian(&bytes[at + 4], 4)});
  }
  return entries;
}

enum class Lookup { found, absent, failed };

// The record of one account or group, read into a buffer that grows as the system asks.
template <typename Record, typename Call>
Lookup look_up(Record& record, std::vector<char>& buffer, Call&& call) {
  buffer.resize(1024);
  for (;;) {
    Record* found = nullptr;
    const int err = call(&record, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == 0) return found != nullptr ? Lookup::found : Lookup::absent;
    // The manual pages list these for a name or id that simply is not there.
    if (err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) return Lookup::absent;
    return Lookup::failed;
  }
}

std::multimap<gid_t, GroupForTesting>& listed_for_testing() {
  static std::multimap<gid_t, GroupForTesting> groups;
  return groups;
}

std::optional<AccountForTesting>& user_for_testing() {
  static std::optional<AccountForTesting> user;
  return user;
}

GroupClockForTesting& clock_for_testing() {
  static GroupClockForTesting clock;
  return clock;
}

// The name and the primary group of the account running the Hub.
Lookup the_user(std::string& name, gid_t& primary_group) {
  const uid_t uid = ::geteuid();
  if (const auto& stand_in = user_for_testing(); stand_in && stand_in->uid == uid) {
    name = stand_in->name;
    primary_group = stand_in->primary_group;
    return Lookup::found;
  }
  passwd account{};
  std::vector<char> buffer;
  const Lookup known = look_up(account, buffer, [&](passwd* p, char* buf, size_t size, passwd** out) {
    return ::getpwuid_r(uid, p, buf, size, out);
  });
  if (known == Lookup::found) {
    name = account.pw_name;
    primary_group = account.pw_gid;
  }
  return known;
}

// The name of the group `gid` and the names the group database lists as its members.
Lookup group_entry(gid_t gid, std::string& name, std::vector<std::string>& members) {
  const auto& stand_ins = listed_for_testing();
  if (const auto it = stand_ins.lower_bound(gid); it != stand_ins.end() && it->first == gid) {
    if (it->second.lookup_fails) return Lookup::failed;
    name = it->second.name;
    for (const auto& member : it->second.members) members.push_back(member.name);
    return Lookup::found;
  }
  group entry{};
  std::vector<char> buffer;
  const Lookup listed = look_up(entry, buffer, [&](group* g, char* buf, size_t size, group** out) {
    return ::getgrgid_r(gid, g, buf, size, out);
  });
  if (listed == Lookup::found) {
    name = entry.gr_name;
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) members.emplace_back(*member);
  }
  return listed;
}

// The id of the account named `name`.
Lookup account_id(const std::string& name, uid_t& uid) {
  for (const auto& [gid, described] : listed_for_testing()) {
    for (const auto& member : described.members) {
      if (member.name == name) {
        if (!member.uid) return Lookup::absent;
        uid = *member.uid;
        return Lookup::found;
      }
    }
  }
  passwd account{};
  std::vector<char> buffer;
  const Lookup known = look_up(account, buffer, [&](passwd* p, char* buf, size_t size, passwd** out) {
    return ::getpwnam_r(name.c_str(), p, buf, size, out);
  });
  if (known == Lookup::found) uid = account.pw_uid;
  return known;
}

// The databases are walked through cursors that the whole process shares.
std::mutex& database_cursors() {
  static std::mutex cursors;
  return cursors;
}

// Walks every entry of a database through its shared cursor (`next` as getpwent_r or getgrent_r),
// until `stop` answers true for one. Answers whether one did; a walk that fails before its end
// answers none, since what it did not reach is unknown.
template <typename Record, typename Next, typename Stop>
std::optional<bool> any_entry(Next&& next, Stop&& stop) {
  Record record{};
  std::vector<char> buffer;
  for (;;) {
    switch (look_up(record, buffer, next)) {
      case Lookup::found:
        if (stop(record)) return true;
        break;
      case Lookup::absent:
        return false;
      case Lookup::failed:
        return std::nullopt;
    }
  }
}

// Whether an account but the user (and root) has `gid` as its primary group; none when the
// account database cannot be walked to its end.
std::optional<bool> primary_group_of_another(gid_t gid) {
  std::scoped_lock lock(database_cursors());
  ::setpwent();
  const auto found = any_entry<passwd>(::getpwent_r, [&](const passwd& account) {
    return account.pw_gid == gid && !support::owned_by_user_or_root(account.pw_uid);
  });
  ::endpwent();
  return found;
}

// Whether more than one group entry names `gid` (as `groupadd -o` makes a second one), walking the
// described groups and the group database's entries of the ids they leave alone; none when the
// database cannot be walked to its end.
std::optional<bool> named_twice(gid_t gid) {
  const auto& stand_ins = listed_for_testing();
  int entries = static_cast<int>(stand_ins.count(gid));
  std::scoped_lock lock(database_cursors());
  ::setgrent();
  const auto found = any_entry<group>(::getgrent_r, [&](const group& entry) {
    if (stand_ins.count(entry.gr_gid) == 0 && entry.gr_gid == gid) ++entries;
    return entries > 1;
  });
  ::endgrent();
  if (!found) return std::nullopt;
  return entries > 1;
}

// Whether an account but the user's (and root) may belong to the group `gid`: false only for the
// user's private group, the user's primary group named as the user's account, where no other
// account is a listed member or has it as primary group, and no other group entry names its id.
// Every other group may hold accounts that no walk of the database finds (a network directory's);
// of a group, a member or a user that cannot be looked up nothing is known, so it is answered as
// shared too.
bool shared_group(gid_t gid) {
  std::string user;
  gid_t primary_group = 0;
  if (the_user(user, primary_group) != Lookup::found || primary_group != gid) return true;
  std::string name;
  std::vector<std::string> members;
  if (group_entry(gid, name, members) != Lookup::found || name != user) return true;
  for (const auto& member : members) {
    uid_t uid = 0;
    if (account_id(member, uid) != Lookup::found || !support::owned_by_user_or_root(uid)) return true;
  }
  return primary_group_of_another(gid).value_or(true) || named_twice(gid).value_or(true);
}

// Groups change rarely, and one install walks many folders of the same group: an answer is kept
// for a few seconds.
bool shared_group_cached(gid_t gid) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kKeep = std::chrono::seconds(5);
  static std::mutex mutex;
  static std::map<std::pair<uid_t, gid_t>, std::pair<bool, Clock::time_point>> answers;
  const auto now = [] { return clock_for_testing() ? clock_for_testing()() : Clock::now(); };
  const auto key = std::make_pair(::geteuid(), gid);
  {
    std::scoped_lock lock(mutex);
    const auto it = answers.find(key);
    if (it != answers.end() && now() - it->second.second < kKeep) return it->second.first;
  }
  const bool shared = shared_group(gid);
  std::scoped_lock lock(mutex);
  answers[key] = {shared, now()};
  return shared;
}

}  // namespace

void list_group_members_ForTesting(std::multimap<gid_t, GroupForTesting> groups,
                                   std::optional<AccountForTesting> user) {
  listed_for_testing() = std::move(groups);
  user_for_testing() = std::move(user);
}

void set_group_clock_ForTesting(GroupClockForTesting clock) {
  clock_for_testing() = std::move(clock);
}

bool others_can_change(int folder, const struct stat& st) {
  return (st.st_mode & S_ISVTX) == 0 && others_can_write(folder, st);
}

bool others_can_write(int folder, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  const std::vector<AclEntry> acl = access_list(folder);
  if (acl.empty()) return (st.st_mode & S_IWGRP) != 0 && shared_group_cached(st.st_gid);
  // With an access list, the mask limits every entry but the owner's and the others'.
  uint16_t mask = 0xFFFF;
  for (const auto& entry : acl) {
    if (entry.tag == kAclMask) mask = entry.permissions;
  }
  for (const auto& entry : acl) {
    if ((entry.permissions & mask & kAclWrite) == 0) continue;
    switch (entry.tag) {
      case kAclUser:
        if (!support::owned_by_user_or_root(static_cast<uid_t>(entry.id))) return true;
        break;
      case kAclGroupObject:
        if (shared_group_cached(st.st_gid)) return true;
        break;
      case kAclGroup:
        if (shared_group_cached(static_cast<gid_t>(entry.id))) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace hub::platform
