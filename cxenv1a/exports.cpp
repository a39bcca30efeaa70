// The data exports, kept in step with the directory's `host-names` line.
#include "cxenv1a/exports.h"

#include <mutex>

#include "qmds_private.h"

uint16_t MailServerName[CX_HOST_NAME_UNITS] = {'M', 'A', 'I', 'L', 'S', 'R', 'V'};
uint16_t ADServerName[CX_HOST_NAME_UNITS] = {'A', 'D', 'M', 'S', 'R', 'V'};
uint16_t DomainHostName[CX_HOST_NAME_UNITS] = {'D', 'O', 'M', 'H', 'O', 'S', 'T'};

namespace {

std::mutex& exports_mu() {
  static std::mutex mu;
  return mu;
}

// Rewrites only a name that changed, so readers of an unchanged name never
// race with a reload.
void exports_put(uint16_t* out, const std::string& name) {
  std::vector<uint16_t> u = ds_utf8_to_host16(name);
  if (u.size() >= CX_HOST_NAME_UNITS) u.resize(CX_HOST_NAME_UNITS - 1);
  u.resize(CX_HOST_NAME_UNITS, 0);
  bool same = true;
  for (size_t i = 0; i < CX_HOST_NAME_UNITS; ++i) same = same && out[i] == u[i];
  if (same) return;
  for (size_t i = 0; i < CX_HOST_NAME_UNITS; ++i) out[i] = u[i];
}

}  // namespace

void exports_set_names(const std::string& mail, const std::string& ad, const std::string& dom) {
  std::lock_guard lock(exports_mu());
  exports_put(MailServerName, mail);
  exports_put(ADServerName, ad);
  exports_put(DomainHostName, dom);
}
