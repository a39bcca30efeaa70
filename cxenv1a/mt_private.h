// The open transport message as the mt_ calls keep it, and the byte form
// of the file. Shared by the queue calls and the encoder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cxenv1a/mt.h"
#include "qmrec_private.h"

enum class MtOrigin { created, queue, file_open, file_create };

struct MtBodyPkt {
  uint16_t kind;
  std::vector<unsigned char> bytes;
};

// A session is used by one thread at a time (the engine's pool hands it over).
struct MtSession {
  static constexpr unsigned PRIORITIES = 8;
  std::string gateway_dir;
  std::string out_dir;  // G/qmcsout/<id>
  std::string in_dir;   // G/qmcsin
  // The input queue's priority folders, opened at their first message and
  // kept: new messages are made in them without walking their paths.
  int in_fds[PRIORITIES] = {-1, -1, -1, -1, -1, -1, -1, -1};

  MtSession() = default;
  MtSession(const MtSession&) = delete;
  MtSession& operator=(const MtSession&) = delete;
  ~MtSession();
};

struct MtMessage {
  MtOrigin origin = MtOrigin::created;
  MtSession* session = nullptr;
  std::string path;  // file opened from, or bound to by mt_FileCreate
  int fd = -1;       // open and flocked (queue and file_open)

  uint32_t flags = 0;
  uint8_t take_count = 0;
  uint16_t use_count = 0;
  uint16_t life = MT_LIFE_NONE;
  uint16_t status_xtd = 0;
  uint32_t created = 0;

  bool has_dest = false;
  uint32_t dest_kind = 0;
  uint16_t dest_type = 0;
  std::vector<uint16_t> dest_name;  // terminator included

  bool has_origin = false;
  uint32_t origin_flags = 0;
  std::vector<uint16_t> o_text, o_route, o_po, o_domain, o_msgid;  // terminators included
  uint16_t o_n109 = 0, o_n106 = 0, o_w72 = 0;

  bool has_attr = false;
  MtAttributes attr{};

  bool has_ext = false;
  std::vector<unsigned char> ext;

  std::vector<QmrecBuf> recipients;  // byte form, order kept
  size_t recip_next = 0;

  std::vector<MtBodyPkt> body;
  size_t body_next = 0;
};

// The file bytes of a message (take count as given).
[[nodiscard]] QmRc mt_serialise(const MtMessage& m, uint8_t take_count, QmrecBuf& out);
// Parses file bytes into m's fields; 0 or 0xD90B.
[[nodiscard]] QmRc mt_parse(std::span<const unsigned char> bytes, MtMessage& m);
