// ombrel-query's commands, from parsed arguments to exit status.
#pragma once

#include <string>
#include <vector>

namespace ombrel::querytool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitQueryFailed = 1;
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitConnectionFailed = 3;
inline constexpr int kExitInterrupted = 130;

// Runs the tool with argv[1..] and returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace ombrel::querytool
