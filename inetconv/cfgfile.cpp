// Configuration lines, read in pieces so a file of any size needs no more
// than one line of memory.
#include "inetconv/cfgfile.h"

#include <string>

#include "cxenv1a/qmio.h"

namespace {

constexpr uint32_t CFG_READ = 4096;

}  // namespace

QmRc cfg_read_lines(const char* path, CfgLineFn each, void* context) {
  QmioFile file{};
  if (QmRc rc = QmioOpen(path, 0x001, &file)) return rc;
  std::string line;
  line.reserve(CFG_LINE_MAX);
  uint32_t number = 0;
  char ended_by = 0;  // the CR or LF that ended the last line, until the next byte
  bool open_line = false;
  QmRc result = 0;
  char chunk[CFG_READ];
  for (;;) {
    uint32_t got = 0;
    QmRc rc = QmioRead(&file, -1, CFG_READ, chunk, &got);
    if (rc && rc != QM_EOF) {
      result = rc;
      break;
    }
    for (uint32_t i = 0; i < got && !result; ++i) {
      const char c = chunk[i];
      if (ended_by && (c == '\r' || c == '\n') && c != ended_by) {
        ended_by = 0;  // the second half of CR LF or LF CR
        continue;
      }
      ended_by = 0;
      if (c == '\r' || c == '\n') {
        ended_by = c;
        result = each(context, ++number, line);
        line.clear();
        open_line = false;
        continue;
      }
      open_line = true;
      if (line.size() < CFG_LINE_MAX) line.push_back(c);
    }
    if (result || rc == QM_EOF || got < CFG_READ) break;
  }
  if (!result && open_line) result = each(context, ++number, line);
  (void)QmioClose(&file);  // read only
  return result;
}

std::string_view cfg_content(std::string_view line) {
  // Text ends at a NUL byte: what follows could not be told from the text's end.
  line = line.substr(0, line.find('\0'));
  const size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return {};
  line.remove_prefix(at);
  if (line.front() == '#' || line.front() == ';') return {};
  return line;
}

QmRc cfg_path(const char* directory, const char* name, char* path_r) {
  return QmioPathModify(path_r, directory, nullptr, name);
}
