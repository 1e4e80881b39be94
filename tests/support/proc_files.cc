#include "tests/support/proc_files.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <utility>

#include "tests/support/files.h"

namespace tarnwick::testing {
namespace {

std::string proc_path(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

}  // namespace

std::string proc_line(pid_t pid, std::string_view file, std::string_view prefix) {
  std::istringstream lines(read_file(proc_path(pid, file)));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

std::string status_field(pid_t pid, std::string_view name) {
  const std::string line = proc_line(pid, "status", std::string(name) + ":");
  if (line.empty()) return "";
  const auto value = line.find_first_not_of(" \t", name.size() + 1);
  return value == std::string::npos ? "" : line.substr(value);
}

std::string stat_field(pid_t pid, int number) {
  const std::string stat = read_file(proc_path(pid, "stat"));
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || number < 3) return "";
  std::istringstream rest(stat.substr(name_end + 1));
  std::string field;
  for (int index = 3; index <= number; ++index) {
    if (!(rest >> field)) return "";
  }
  return field;
}

std::size_t thread_count(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks(proc_path(pid, "task"), error);
  return error ? 0 : static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

namespace {

struct ProcessEntry {
  pid_t pid, parent, session;
};

// Every process now with its parent and session, as far as /proc tells.
std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> entries;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string parent = stat_field(pid, 4);
    const std::string session = stat_field(pid, 6);
    if (!parent.empty() && !session.empty()) entries.push_back({pid, std::stoi(parent), std::stoi(session)});
  }
  return entries;
}

// `found` and every process descended from one of them, parents before
// children.
std::vector<pid_t> with_descendants(std::vector<pid_t> found, const std::vector<ProcessEntry>& entries) {
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& entry : entries) {
      if (entry.parent == found[i] && std::find(found.begin(), found.end(), entry.pid) == found.end()) {
        found.push_back(entry.pid);
      }
    }
  }
  return found;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) { return with_descendants({root}, all_processes()); }

std::vector<pid_t> session_processes(pid_t leader) {
  const auto entries = all_processes();
  std::vector<pid_t> members;
  for (const auto& entry : entries) {
    if (entry.session == leader) members.push_back(entry.pid);
  }
  return with_descendants(std::move(members), entries);
}

}  // namespace tarnwick::testing
