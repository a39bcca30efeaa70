// Names the host library exports as data: the host's mail server, its
// administration server and the domain's host, as host 16-bit texts ended by
// a 0 unit. They follow the `host-names` line of the directory last loaded
// (defaults "MAILSRV", "ADMSRV", "DOMHOST"); read them, never write them.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t CX_HOST_NAME_UNITS = 32;  // 31 characters and the terminator

extern uint16_t MailServerName[CX_HOST_NAME_UNITS];
extern uint16_t ADServerName[CX_HOST_NAME_UNITS];
extern uint16_t DomainHostName[CX_HOST_NAME_UNITS];
