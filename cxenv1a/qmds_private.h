// The directory model behind the Qmds calls and the "cxdir.txt" reader and
// writer that the host tool shares. Texts are kept as UTF-8 and converted to
// host text only when a record is handed out.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cxenv1a/qmds.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"

// Limits on what a directory file may hold.
constexpr size_t QMDS_FILE_MAX = 16u << 20;  // bytes of one cxdir.txt
constexpr size_t QMDS_LINE_MAX = 8192;       // bytes of one line, without the line end
constexpr size_t QMDS_FIELDS_MAX = 128;      // fields of one record
constexpr size_t QMDS_TEXT_MAX = 4000;       // bytes of one text value
constexpr size_t QMDS_LIST_MAX = 64;         // elements of one element list
constexpr size_t QMDS_ITEMS_MAX = 256;       // items of one custom record
constexpr int QMDS_QUERY_DEPTH_MAX = 16;     // nesting of query groups
constexpr int QMDS_FORMAT_VERSION = 1;       // the "cxdir N" header line

struct DsValue {
  enum Kind : uint8_t { NUM, HOST16, NATIVE, HOST8, LIST, BYTES, ITEMS };
  Kind kind = NUM;
  int64_t num = 0;
  std::string text;                                     // UTF-8 for texts; raw bytes for BYTES
  std::vector<std::string> list;                        // LIST elements (UTF-8)
  std::vector<std::pair<uint16_t, std::string>> items;  // ITEMS
  // HOST16 and LIST: the host 16-bit form a read hands out, terminators
  // included; made once when the directory is loaded, else empty.
  std::vector<uint16_t> host;
};

struct DsField {
  uint16_t id = 0;
  DsValue v;
};

struct DsRecord {
  uint32_t recno = 0;  // 1-based order in the file
  uint16_t kind = 0;
  int line = 0;
  std::vector<DsField> fields;
  const DsField* find(uint16_t id) const {
    for (const auto& f : fields)
      if (f.id == id) return &f;
    return nullptr;
  }
};

struct DsGatewayDir {
  std::string name, domain, po;
};

struct DsDir {
  uint64_t generation = 0;  // new for every load of a file
  std::vector<DsRecord> recs;
  std::vector<DsGatewayDir> gwdirs;
  std::string mail_server = "MAILSRV", ad_server = "ADMSRV", dom_host = "DOMHOST";
};

// Parses a whole file. False with the 1-based line and the reason.
bool qmds_parse(std::string_view text, DsDir* dir, int* line_r, std::string* why_r);
// Parses one `record` line's fields after the kind ("50035=\"x\" ..."); used
// by the host tool to build lines it then checks.
bool qmds_parse_fields(std::string_view rest, std::vector<DsField>* fields, std::string* why_r);
// The file form of a value, readable back by qmds_parse.
std::string qmds_format_value(const DsValue& v);
// A `record` line for a record.
std::string qmds_format_record(uint16_t kind, const std::vector<DsField>& fields);

// Text helpers. Host text conversions stay behind these so the shared host
// text family replaces them in one place.
std::vector<uint16_t> ds_utf8_to_host16(std::string_view utf8);
std::string ds_host16_to_utf8(const uint16_t* units, size_t count);
std::string ds_utf8_to_host8(std::string_view utf8);
std::string ds_host8_to_utf8(std::string_view host8);
// Case-insensitive compare on folded text: <0, 0, >0.
int ds_fold_compare(std::string_view a, std::string_view b);
bool ds_fold_begins(std::string_view text, std::string_view prefix);
bool ds_utf8_valid(std::string_view s);

// Makes the host forms of every text value of a loaded directory.
void ds_prepare_host(DsDir* dir);
// Record building for results: the value as a QmfField appended to *rec.
[[nodiscard]] QmRc ds_add_value(QmfField** rec, uint16_t id, const DsValue& v);
// The value of a caller's field (a key or query value) as a DsValue, read in
// the field's directory type; false when it cannot be read.
bool ds_read_field(const QmfField& f, DsValue* v);
// Equality of a record's value and a key value as the directory compares.
bool ds_value_equal(const DsValue& rec, const DsValue& key);
// Order of two values (for index order): texts folded, numbers by value.
int ds_value_compare(const DsValue& a, const DsValue& b);
// The value as comparable text (numbers in decimal).
std::string ds_value_text(const DsValue& v);

// Sets the data exports from a loaded directory's `host-names` line.
void exports_set_names(const std::string& mail, const std::string& ad, const std::string& dom);

// The zone handle for a directory zone name (an IANA name or "+HHMM"/"-HHMM");
// 0 or 0xD708.
// A copy of the first record of `kind` whose domain (50035), post office
// (50062) and, when user is given, user id (50073) fold-equal the UTF-8
// texts; false when there is none. The password hash stays in the copy:
// callers inside the library only.
bool qmds_find_record(QmdsAB ab, uint16_t kind, std::string_view domain, std::string_view po, const char* user,
                      DsRecord* out);
[[nodiscard]] QmRc ds_zone_handle(std::string_view name, QmHandle* zone_r);
// The directory file the book reads (found in its directory or a parent).
std::string qmds_file_of(QmdsAB ab);
