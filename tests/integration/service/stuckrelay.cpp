// stuck-relay: stands in for the relay program in tests of the relay's
// start. Started with the relay's six arguments, it binds 127.0.0.1 at the
// listen port (the sixth) but never listens, so every connection there is
// refused, and it stays until it is killed: a relay that runs but never
// accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "stuck-relay: six arguments expected\n");
        return 2;
    }
    const int port = std::atoi(argv[6]);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // as a listening relay would: connections of an earlier relay that
    // linger on the port do not keep it from binding
    const int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("stuck-relay: bind");
        return 1;
    }
    std::fprintf(stderr, "stuck-relay: bound to 127.0.0.1 port %d, not listening\n", port);
    for (;;)
        ::pause();
}
