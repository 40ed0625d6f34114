#pragma once

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// The command line every program shares: "--help" or "-h" prints the usage
// on stdout and ends the program with 0 before anything runs; a bad argument
// is named on one line on stderr, the usage follows, and the program ends
// with 2. Every program uses it, the demo programs of the chat view too.
namespace foundation {

inline constexpr int kBadArguments = 2;

inline bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h")
      return true;
  }
  return false;
}

// Prints the usage on stdout; the status to end with (0).
inline int PrintUsage(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  return 0;
}

// "PROGRAM: WHY" on one line, then the usage, on stderr; the status to end
// with.
inline int RefuseArguments(std::string_view program, std::string_view why,
                           std::string_view usage) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
               static_cast<int>(why.size()), why.data());
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return kBadArguments;
}

// For a program that takes only paths, as many as one of `counts`: the
// status to end with now (help asked for, an option, another number of
// paths), or none to go on.
inline std::optional<int> CheckPathArguments(int argc, char** argv, std::string_view program,
                                             std::initializer_list<int> counts,
                                             std::string_view usage) {
  if (AsksForHelp(argc, argv))
    return PrintUsage(usage);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() > 1 && arg.front() == '-')
      return RefuseArguments(program, "bad argument " + std::string(arg), usage);
  }
  if (std::find(counts.begin(), counts.end(), argc - 1) != counts.end())
    return std::nullopt;
  std::string wanted;
  for (int count : counts)
    wanted += (wanted.empty() ? "" : " or ") + std::to_string(count);
  return RefuseArguments(program, "takes " + wanted + " paths, not " + std::to_string(argc - 1),
                         usage);
}

}  // namespace foundation
