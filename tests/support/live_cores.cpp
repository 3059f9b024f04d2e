/*
 * Lists the pids of this process's children whose command name is xray and that are not zombies,
 * by scanning every numeric entry of /proc and reading its stat file.
 */
#include "tests/support/live_cores.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "tests/support/proc_files.h"

namespace velt::test {

std::vector<int> liveCores() {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended meanwhile reads as "", which then fails the search below and is
    // skipped.
    const std::string stat = readProcFile(entry.path() / "stat");
    const auto command = stat.find(" (xray) ");
    if (command == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // The eight characters of " (xray) " are skipped, so the scan starts at the state letter,
    // followed by the parent pid.
    if (std::sscanf(stat.c_str() + command + 8, "%c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && state != 'Z') pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace velt::test
