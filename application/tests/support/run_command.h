#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace halvorn::test {

// Runs a shell command, adding what it writes on standard output to `output`. Answers its exit
// code, or -1 when it could not be started or did not exit normally.
inline int RunCommand(const std::string& command, std::string& output) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halvorn::test
