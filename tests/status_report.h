// For test programs: a service's status letters written to a file whenever
// they change, one line "A=N B=N ...", so that a test reads the counts of a
// running gateway after real clients have spoken to it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Appends the letters first..last, as the getter answers them, to the file
// that the environment variable `env` names (nothing without it) when the
// line differs from *last_line.
inline void status_report(const char* env, char first, char last, int (*get)(char, int32_t*),
                          std::string* last_line) {
  const char* path = std::getenv(env);
  if (!path) return;
  std::string line;
  for (char c = first; c <= last; ++c) {
    int32_t v = 0;
    if (get(c, &v) != 0) v = -1;  // not a letter of the service
    line += std::string(line.empty() ? "" : " ") + c + "=" + std::to_string(v);
  }
  if (line == *last_line) return;
  *last_line = line;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}
