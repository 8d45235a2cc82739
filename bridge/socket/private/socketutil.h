#pragma once

#include "bridge/socket/bridgeaddress.h"

// Non-blocking, close-on-exec socket of an address family; -1 on failure.
int openSocket(AddressFamily family, int type);
// The local address of a socket (getsockname).
bool socketLocalAddress(int fd, BridgeAddress &out);
