/*
 * Collects, for a named group, its id, the gids this process holds and the gids the user database
 * lists for the real user, then compares them. A group that is listed but missing from the session
 * means the user must log in again. currentGroupFacts gathers the facts. awaitsNewLogin and
 * sessionHas only read them, so tests can pass made-up facts.
 */
#include "Platform/group_membership.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace tessal::app {

namespace {

// An absent group id is never found, so an unknown group is in neither list.
bool groupAmong(const GroupFacts& facts, const std::vector<gid_t>& ids) {
  return facts.group && std::ranges::find(ids, *facts.group) != ids.end();
}

}  // namespace

bool awaitsNewLogin(const GroupFacts& facts) { return groupAmong(facts, facts.listed) && !groupAmong(facts, facts.session); }

bool sessionHas(const GroupFacts& facts) { return groupAmong(facts, facts.session); }

GroupFacts currentGroupFacts(const char* group) {
  GroupFacts facts;
  if (const ::group* found = ::getgrnam(group); found != nullptr) facts.group = found->gr_gid;
  // The effective gid is added itself because the list from getgroups need not include it.
  facts.session.push_back(::getegid());
  // A first call with size zero only counts. The second call fills the vector, and its own count
  // is used, since the set can change between the two calls.
  if (int count = ::getgroups(0, nullptr); count > 0) {
    std::vector<gid_t> supplementary(static_cast<size_t>(count));
    count = ::getgroups(count, supplementary.data());
    if (count > 0) facts.session.insert(facts.session.end(), supplementary.begin(), supplementary.begin() + count);
  }
  // getgrouplist reads every source the system names (files, LDAP...), as
  // a login does.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    // Starts with 32 slots. On a shortfall getgrouplist returns -1 and here sets count to the size
    // needed, so one retry with that size follows. A second failure leaves the list empty.
    int count = 32;
    std::vector<gid_t> listed(static_cast<size_t>(count));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count) < 0) {
      listed.resize(static_cast<size_t>(count));
      if (::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count) < 0) count = 0;
    }
    // Keeps only the entries filled, or none.
    listed.resize(static_cast<size_t>(count));
    facts.listed = std::move(listed);
  }
  return facts;
}

}  // namespace tessal::app
