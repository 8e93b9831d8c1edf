#pragma once
// Whether the group database lists a user in a group that this process
// lacks. A login session gets its groups when it begins: a user added to a
// group since then is listed but has not got it until they log in again.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessal::app {

struct GroupFacts {
  std::optional<gid_t> group;  // the group's id; none: the database has no such group
  std::vector<gid_t> session;  // this process's: its effective gid and supplementary groups
  std::vector<gid_t> listed;   // the user's in the database, the primary one included
};

// The group is listed for the user while this session lacks it.
bool awaitsNewLogin(const GroupFacts& facts);
// This session has the group.
bool sessionHas(const GroupFacts& facts);

// The facts of this process and its real user for the group named `group`.
GroupFacts currentGroupFacts(const char* group);

}  // namespace tessal::app
