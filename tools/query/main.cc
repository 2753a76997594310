// ombrel-query: runs dashboard queries through the plugin from a terminal
// (see tools/query/args.cc for the command line).
#include <string>
#include <vector>

#include "tool.h"

int main(int argc, char** argv) {
  return ombrel::querytool::Main(std::vector<std::string>(argv + 1, argv + argc));
}
