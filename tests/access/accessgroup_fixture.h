// The vocabulary of the access-group file as a fixture strings table, for
// the tests and the fuzz target of its reader.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "engine/strings.h"
#include "tests/fixture_strings.h"

// Pairs string ids with the keywords, delimiter sets and message used in reading access groups,
// and AccessStrings passes the map to the fixture table. Ids must stay unique, as a map keeps just
// one of two equal keys. Being inline, the map is one object shared by the sources that include
// it.
inline const std::map<uint32_t, const char*> kVocabulary = {
    {404, ";#"},
    {405, "["},
    {406, "1[ ]"},
    {407, "1 ]"},
    {408, "1/]"},
    {409, "1=;#"},
    {410, "default"},
    {411, "defaults"},
    {412, "group"},
    {413, "named"},
    {414, "inbound"},
    {415, "access-file"},
    {416, "full"},
    {417, "none"},
    {418, "rule-generated"},
    {419, "rules"},
    {420, "autoreply"},
    {421, "prohibit"},
    {422, "deny"},
    {423, "allow"},
    {424, "maxsize"},
    {425, "max-size"},
    {426, "size"},
    {427, "limit"},
    {428, "off"},
    {429, "permit"},
    {430, "no"},
    {431, "false"},
    {432, "/"},
    {433, "-out"},
    {434, "-in"},
    {435, ";"},
    {436, ":"},
    {437, ","},
    {438, "access"},
    {439, "internet"},
    {443, "access file %s0 unreadable %x1"},
};

class AccessStrings : public FixtureStringTable {
 public:
  // The same words go in whatever the language; the double-byte test passes 26 with this very
  // vocabulary.
  explicit AccessStrings(int32_t language) : FixtureStringTable(kVocabulary, 450, language) {}
};
