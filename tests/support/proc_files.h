#pragma once
// Reading a process's files under /proc while it may end: the read then
// fails with ESRCH, which the standard library reports by throwing.

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>

namespace velt::test {

// The file's text, or "" when it cannot be read (its process is gone).
inline std::string readProcFile(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

}  // namespace velt::test
