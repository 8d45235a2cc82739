#include "bridge/socket/private/socketutil.h"

#include <sys/socket.h>

// Socket helpers: openSocket maps the family to a domain and gives -1 for None, and
// socketLocalAddress reads getsockname, failing on a closed descriptor or an unsupported family.
int openSocket(AddressFamily family, int type)
{
    int domain;
    if (family == AddressFamily::IPv4)
        domain = AF_INET;
    else if (family == AddressFamily::IPv6)
        domain = AF_INET6;
    else
        return -1;
    return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

bool socketLocalAddress(int fd, BridgeAddress &out)
{
    if (fd < 0)
        return false;
    sockaddr_storage ss;
    socklen_t length = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &length) != 0)
        return false;
    return BridgeAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&ss), length, out);
}
