// The main of every benchmark program. Debian's benchmark library is compiled
// without NDEBUG and so warns on every run that it "was built as DEBUG", while
// what is measured (the loop in each benchmark and the code under it) is
// compiled here. The console report says how this code was built instead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

#ifdef __OPTIMIZE__
constexpr const char* BUILT_AS = "tolvane code under test: optimised";
#else
constexpr const char* BUILT_AS = "***WARNING*** tolvane code under test is not optimised (a Debug build)";
#endif

class BenchConsole : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  bool ReportContext(const Context& context) override {
    name_field_width_ = context.name_field_width;
    printed_header_ = false;
    prev_counters_.clear();
    std::ostringstream basic;
    PrintBasicContext(&basic, context);
    std::istringstream lines(basic.str());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("Library was built as DEBUG") != std::string::npos) {
        line = BUILT_AS;
      }
      GetErrorStream() << line << '\n';
    }
    return true;
  }
};

// Another output format than the console's keeps the library's own reporter.
bool console_format(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--benchmark_format=", 19) == 0) return std::strcmp(a + 19, "console") == 0;
  }
  return true;
}

bool color_wanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--benchmark_color=", 18) == 0) {
      const char* v = a + 18;
      if (std::strcmp(v, "auto") != 0) return std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0;
    }
  }
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) && term && std::strcmp(term, "dumb") != 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool console = console_format(argc, argv);
  bool color = color_wanted(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    BenchConsole reporter(color ? benchmark::ConsoleReporter::OO_Color : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
