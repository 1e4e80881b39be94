#pragma once
// Test support: what /proc says of a process.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

// The first line of /proc/<pid>/<file> that starts with `prefix`, or "".
std::string proc_line(pid_t pid, std::string_view file, std::string_view prefix);

// The value of a "Name:\tvalue" line of /proc/<pid>/status, or "".
std::string status_field(pid_t pid, std::string_view name);

// Field `number` of /proc/<pid>/stat, counted from 1 as proc(5) does (3 is
// the state, 4 the parent, 22 the start time), or "". The name (field 2)
// may hold spaces and parentheses, so counting starts after its last ')'.
std::string stat_field(pid_t pid, int number);

// The threads of `pid` now.
std::size_t thread_count(pid_t pid);

// `root` and every process descended from it now, parents before children.
std::vector<pid_t> process_tree(pid_t root);

// Every process of the session `leader` leads and every process descended
// from one of them now: what a child started in a session of its own left
// on the machine, also once its parent ended or it moved to a session of its
// own.
std::vector<pid_t> session_processes(pid_t leader);

}  // namespace tarnwick::testing
