// Placeholders until the TCP listener service builds the layer.
#include "cxenv1a/svtcp.h"

#include "cxenv1a/diag.h"

QmRc svTcpLoad(uint32_t, void*, SvTcpLayer** layer_r) {
  if (layer_r) *layer_r = nullptr;
  return cxenv_not_yet("svTcpLoad");
}
QmRc svTcpServiceID(SvTcpLayer*, const char*, uint16_t*) { return cxenv_not_yet("svTcpServiceID"); }
QmRc svTcpSrvrBind(SvTcpLayer*, uint16_t, SvTcpEndpoint** listener_r, uint32_t) {
  if (listener_r) *listener_r = nullptr;
  return cxenv_not_yet("svTcpSrvrBind");
}
QmRc svTcpSrvrOpen(SvTcpEndpoint*, uint32_t, uint32_t, SvTcpEndpoint** conn_r) {
  if (conn_r) *conn_r = nullptr;
  return cxenv_not_yet("svTcpSrvrOpen");
}
QmRc svTcpConnectInfoPeer(SvTcpEndpoint*, char* text, size_t size, uint32_t) {
  if (text && size) text[0] = '\0';
  return cxenv_not_yet("svTcpConnectInfoPeer");
}
QmRc svTcpSetConnRetryFunc(SvTcpEndpoint*, SvTcpRetryFunc, void*) {
  return cxenv_not_yet("svTcpSetConnRetryFunc");
}
QmRc svTcpRead(SvTcpEndpoint*, void*, size_t, size_t* count_r) {
  if (count_r) *count_r = 0;
  return cxenv_not_yet("svTcpRead");
}
QmRc svTcpWrite(SvTcpEndpoint*, const void*, size_t, size_t* count_r) {
  if (count_r) *count_r = 0;
  return cxenv_not_yet("svTcpWrite");
}
void svTcpClientClose(SvTcpEndpoint** endpoint) {
  if (endpoint) *endpoint = nullptr;
}
void svTcpUnload(SvTcpLayer** layer) {
  if (layer) *layer = nullptr;
}
QmRc svTcpListenerPort(SvTcpEndpoint*, uint16_t* port_r) {
  if (port_r) *port_r = 0;
  return cxenv_not_yet("svTcpListenerPort");
}
