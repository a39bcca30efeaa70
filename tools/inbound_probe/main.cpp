// inbound-probe -d HOSTDIR [--to ADDR]... [--from ADDR] FILE
//
// Starts the gateway of the host (HOSTDIR/gateways/tolvane) in process,
// starts a host message and its inbound correlation, maps each envelope
// recipient, converts FILE's header block into the message's fields, adds
// the kept header block as an attachment and sends the message into the
// host's input queue, where `cxhost -d HOSTDIR drain` takes it. Prints one
// line per recipient ("rcpt ADDR answer CODE[ reason TEXT]"), then
// "headers CODE" and "sent CODE". Exit status 0 when the message was sent.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/correlation.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/headers.h"
#include "inetconv/inprocess.h"
#include "inetconv/textstream.h"
#include "inetconv/usermap.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: inbound-probe -d HOSTDIR [--to ADDR]... [--from ADDR] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host, from, file;
  std::vector<std::string> to;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-d" && i + 1 < argc)
      host = argv[++i];
    else if (a == "--to" && i + 1 < argc)
      to.push_back(argv[++i]);
    else if (a == "--from" && i + 1 < argc)
      from = argv[++i];
    else if (file.empty() && !a.empty() && a[0] != '-')
      file = a;
    else
      return usage();
  }
  if (host.empty() || file.empty() || from.size() >= PART_ADDRESS_ROOM) return usage();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "inbound-probe: cannot read %s\n", file.c_str());
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  if (text.size() > UINT32_MAX / 2) return usage();

  InProcessGateway gw;
  if (QmRc rc = gw.start(argv[0], host + "/gateways/tolvane", {})) {
    std::printf("start %04x\n", rc);
    return 1;
  }
  CxeCtx* ctx = gw.ctx;
  AgentThreadBlock* tb = agent_thread(ctx);
  CxeAddr collector{};
  LineReader reader{};
  PartRecord rec{};
  rec.hostMode = 1;
  rec.headerTable = MimeHeaderTable;
  rec.collector = &collector;
  rec.reader = &reader;
  InitPartRecord(&rec);
  CopyBounded(rec.sender, from.c_str(), PART_ADDRESS_ROOM);
  tb->inboundSender = rec.sender;
  tb->receivedSize = static_cast<uint32_t>(text.size());
  CxeCorrHandle* corr = nullptr;
  QmRc rc = CxeStartBody(ctx);
  if (!rc) rc = CxeCorrInBeg(ctx, &corr);  // a message without correlation is still made
  tb->correlation = rc == 0 ? corr : nullptr;
  rc = 0;
  for (const std::string& r : to) {
    char address[ADDR_TEXT_ROOM];
    CopyBounded(address, r.c_str(), sizeof address);
    const char* reason = nullptr;
    const QmRc answer = AddQMRecipient(ctx, &collector, address, USERMAP_TYPE_ENVELOPE, &reason, 0);
    std::printf("rcpt %s answer %04x%s%s\n", r.c_str(), answer, reason ? " reason " : "", reason ? reason : "");
  }
  rc = LineReaderInit(&reader, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  reader.current = reader.buffer;
  if (!rc) rc = ProcessHeaders(ctx, &rec);
  std::printf("headers %04x\n", rc);
  if (!rc && rec.attachment) {
    auto* att = static_cast<CxeAttachment*>(rec.attachment);
    if (QmfAddFieldObject(&ctx->msg.message, CXE_FLD_ATT_FIRST, 1, 0, &att->head) == 0)
      rec.attachment = nullptr;  // the message owns it now
    else
      rc = QM_NO_MEMORY;
  }
  tb->correlation = nullptr;
  (void)CxeCorrInEnd(ctx, &corr, 0);  // the probe records nothing for replies
  const QmRc sent = CxeCreateMsgFile(ctx, nullptr, rc == 0, 1);
  std::printf("sent %04x\n", sent);
  if (auto* att = static_cast<CxeAttachment*>(rec.attachment)) {
    (void)CxeAttachmentZap(ctx, att, nullptr);  // not sent: its work file goes
    att->head.destroy(att);
  }
  FreePartRecord(&rec);
  LineReaderFree(&reader);
  tb->inboundSender = nullptr;
  return rc == 0 && sent == 0 ? 0 : 1;
}
