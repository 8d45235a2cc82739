// fastnode: a node for the benchmarks (and the tests that need TLS session
// resumption), so that the node side of a measurement uses every core and
// is never what limits it. Streams: TLS, then 24 identity bytes (big-endian
// user id, big-endian account value, 16 token bytes) checked against
// --user/--account/--token, then one byte:
//   1, 3, 4  a TCP relay stream: that byte is the ATYP of the destination in
//            SOCKS5 form (address, big-endian port), then the client's data;
//            the stream carries bytes both ways until either end closes.
//   0        a UDP relay stream: the node answers "OK" once, then both ways
//            carry frames of L (2 bytes, big-endian: 1 + K + payload), K,
//            K key bytes (echoed unchanged) and the payload FRAG, ATYP,
//            DST.ADDR, DST.PORT, DATA; replies name the destination as the
//            client did.
// Destinations are reached only when a --dest entry names them.
//
// How a TCP relay stream ends once its destination has closed and
// everything it sent has gone out (--end):
//   wait    (the default) close_notify, then the node waits for the
//           client's close_notify or the end of its TCP connection, up to
//           --end-wait-ms (30000), before it closes TCP, as TLS asks of a
//           server that closes first (RFC 5246 section 7.2.1)
//   notify  close_notify and the close of TCP at once
//   notify-reset
//           close_notify and, once it is on the wire, a reset: what the
//           kernel does when the node closes with the client's data still
//           unread (it keeps sending after its destination has ended)
//   fin     the close of TCP alone, no close_notify
// --reset-after N ends every TCP relay stream with a reset (no close_notify,
// no FIN) once N bytes have gone toward the client.
//
// Written on its own from the wire format with OpenSSL and POSIX sockets: it
// never links or includes the product's code. One TLS context serves every
// stream, so session tickets issued on one stream resume on the next. A
// thread per stream.
//
//   fastnode --listen ADDR:PORT --cert PEM --key KEY --user N --account N --token HEX32
//            [--dest NAME:PORT=ADDR:PORT]... [--log FILE]
//            [--end wait|notify|notify-reset|fin] [--end-wait-ms MS] [--reset-after N]
//
// Prints "listening PORT" once it accepts connections. Log (JSON lines):
// {"event":"open","stream":N,"kind":K,"identity":"ok"|"bad","user":N,
// "account":N,"peerPort":N,"resumed":true|false,"tls":"..."},
// {"event":"close","stream":N,"kind":"tcp"|"udp","dest":"...","toDest":N,"toClient":N,"result":"..."},
// with, for a TCP relay stream that the node ended with --end wait,
// "peerEnd":"close_notify"|"fin"|"reset"|"none" (how the client answered;
// "none": not within the limit) and "waitMs":N (how long that took),
// {"event":"tls-error","stream":N,"error":"..."}.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Config
{
    sockaddr_storage listen{};
    socklen_t listenLength = 0;
    std::string cert, key, logFile;
    int32_t user = 0, account = 0;
    unsigned char token[16]{};
    std::map<std::string, std::pair<sockaddr_storage, socklen_t>> destinations;
    enum class End { Wait, Notify, NotifyReset, Fin } end = End::Wait;
    int endWaitMs = 30000;
    long long resetAfter = -1;
};

Config config;
SSL_CTX *context = nullptr;
std::mutex logLock;
FILE *logOut = nullptr;
std::atomic<int> nextStream{1};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "fastnode: %s\nfastnode --listen ADDR:PORT --cert PEM --key KEY --user N --account N "
                 "--token HEX32 [--dest NAME:PORT=ADDR:PORT]... [--log FILE]\n"
                 "         [--end wait|notify|notify-reset|fin] [--end-wait-ms MS] [--reset-after N]\n",
                 why);
    std::exit(2);
}

// "1.2.3.4:80" or "[::1]:80".
bool parseAddress(const std::string &text, sockaddr_storage *out, socklen_t *length)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    char *end = nullptr;
    const long port = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end || port < 0 || port > 65535)
        return false;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::memset(out, 0, sizeof *out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        *length = sizeof *v6;
        return true;
    }
    return false;
}

std::string jsonText(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        out += c;
    }
    return out + "\"";
}

void log(const std::string &fields)
{
    if (!logOut)
        return;
    std::lock_guard<std::mutex> guard(logLock);
    std::fprintf(logOut, "{%s}\n", fields.c_str());
    std::fflush(logOut);
}

void setNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads from the TLS stream until buffer holds at least n bytes.
bool readAtLeast(SSL *ssl, std::vector<unsigned char> &buffer, size_t n)
{
    unsigned char chunk[16384];
    while (buffer.size() < n) {
        const int k = SSL_read(ssl, chunk, sizeof chunk);
        if (k <= 0)
            return false;
        buffer.insert(buffer.end(), chunk, chunk + k);
    }
    return true;
}

// Carries bytes both ways between the TLS stream and the destination, both
// non-blocking, until the destination has closed and everything it sent has
// gone out, or the client has closed and the destination too.
std::string relay(SSL *ssl, int sslFd, int dest, std::vector<unsigned char> pending, long long *toDest,
                  long long *toClient)
{
    std::vector<unsigned char> up(std::move(pending)); // client -> destination
    size_t upAt = 0;
    std::vector<unsigned char> down(65536); // destination -> client
    size_t downAt = 0, downEnd = 0;
    std::vector<unsigned char> readBuffer(16384);
    bool clientEnded = false, destEnded = false, destShut = false;
    for (;;) {
        bool progress = false;
        bool sslWantsRead = false, sslWantsWrite = false, destWantsRead = false, destWantsWrite = false;
        if (!clientEnded && upAt == up.size()) {
            up.clear();
            upAt = 0;
            const int k = SSL_read(ssl, readBuffer.data(), int(readBuffer.size()));
            if (k > 0) {
                up.assign(readBuffer.begin(), readBuffer.begin() + k);
                progress = true;
            } else {
                const int e = SSL_get_error(ssl, k);
                if (e == SSL_ERROR_WANT_READ)
                    sslWantsRead = true;
                else if (e == SSL_ERROR_WANT_WRITE)
                    sslWantsWrite = true;
                else
                    clientEnded = true;
            }
        }
        if (upAt < up.size()) {
            const ssize_t k = ::send(dest, up.data() + upAt, up.size() - upAt, MSG_NOSIGNAL);
            if (k > 0) {
                upAt += size_t(k);
                *toDest += k;
                progress = true;
            } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                destWantsWrite = true;
            } else {
                return "destination error";
            }
        }
        if (clientEnded && upAt == up.size() && !destShut) {
            ::shutdown(dest, SHUT_WR);
            destShut = true;
        }
        if (!destEnded && downAt == downEnd) {
            downAt = downEnd = 0;
            const ssize_t k = ::recv(dest, down.data(), down.size(), 0);
            if (k > 0) {
                downEnd = size_t(k);
                progress = true;
            } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                destWantsRead = true;
            } else {
                destEnded = true;
            }
        }
        if (downAt < downEnd) {
            size_t n = downEnd - downAt;
            if (config.resetAfter >= 0)
                n = std::min<size_t>(n, size_t(std::max<long long>(config.resetAfter - *toClient, 0)));
            const int k = n == 0 ? 0 : SSL_write(ssl, down.data() + downAt, int(n));
            if (n == 0)
                return "reset";
            if (k > 0) {
                downAt += size_t(k);
                *toClient += k;
                progress = true;
            } else {
                const int e = SSL_get_error(ssl, k);
                if (e == SSL_ERROR_WANT_WRITE)
                    sslWantsWrite = true;
                else if (e == SSL_ERROR_WANT_READ)
                    sslWantsRead = true;
                else
                    return "client error";
            }
        }
        if (destEnded && downAt == downEnd)
            return "closed";
        if (progress)
            continue;
        pollfd fds[2] = {{sslFd, short((sslWantsRead ? POLLIN : 0) | (sslWantsWrite ? POLLOUT : 0)), 0},
                         {dest, short((destWantsRead ? POLLIN : 0) | (destWantsWrite ? POLLOUT : 0)), 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return "poll failed";
    }
}

// One frame toward the client: L, K, key, then the payload parts.
void writeFrame(SSL *ssl, const std::string &key, const std::string &head, const char *data, size_t size)
{
    const size_t length = 1 + key.size() + head.size() + size;
    std::string frame;
    frame.reserve(2 + length);
    frame += char(length >> 8);
    frame += char(length & 0xFF);
    frame += char(key.size());
    frame += key;
    frame += head;
    frame.append(data, size);
    SSL_write(ssl, frame.data(), int(frame.size()));
}

// The UDP relay stream: a datagram socket per key and destination, closed
// after 30 s without traffic.
std::string udpRelay(SSL *ssl, int sslFd, std::vector<unsigned char> buffer, long long *toDest, long long *toClient)
{
    struct Flow
    {
        std::string key, head; // head: FRAG 0, then ATYP, address and port as the client named them
        int fd = -1;
        std::chrono::steady_clock::time_point last;
    };
    std::vector<Flow> flows;
    SSL_write(ssl, "OK", 2);
    std::vector<char> datagram(65536);
    for (;;) {
        // Whole frames from the client.
        for (;;) {
            if (buffer.size() < 3)
                break;
            const size_t length = size_t(buffer[0]) << 8 | buffer[1];
            if (buffer.size() < 2 + length)
                break;
            const size_t k = buffer[2];
            if (k + 1 > length)
                return "bad frame";
            const std::string key(buffer.begin() + 3, buffer.begin() + 3 + long(k));
            const unsigned char *p = buffer.data() + 3 + k;
            const size_t payload = length - 1 - k;
            size_t addrEnd = 0;
            std::string name;
            if (payload >= 8 && p[1] == 1) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, p + 2, text, sizeof text);
                name = text;
                addrEnd = 6;
            } else if (payload >= 20 && p[1] == 4) {
                char text[INET6_ADDRSTRLEN];
                inet_ntop(AF_INET6, p + 2, text, sizeof text);
                name = text;
                addrEnd = 18;
            } else if (payload >= 3 && p[1] == 3 && payload >= 3u + p[2] + 2u) {
                name.assign(reinterpret_cast<const char *>(p + 3), p[2]);
                addrEnd = 3 + p[2];
            }
            if (addrEnd > 0) {
                name += ":" + std::to_string(p[addrEnd] << 8 | p[addrEnd + 1]);
                const std::string head(reinterpret_cast<const char *>(p), addrEnd + 2);
                const auto target = config.destinations.find(name);
                Flow *flow = nullptr;
                for (Flow &f : flows) {
                    if (f.key == key && f.head.compare(1, std::string::npos, head, 1, std::string::npos) == 0)
                        flow = &f;
                }
                if (!flow && target != config.destinations.end()) {
                    const int fd = ::socket(target->second.first.ss_family, SOCK_DGRAM, 0);
                    if (fd >= 0
                        && ::connect(fd, reinterpret_cast<const sockaddr *>(&target->second.first),
                                     target->second.second) == 0) {
                        flows.push_back({key, std::string(1, '\0') + head.substr(1), fd, {}});
                        flow = &flows.back();
                    } else if (fd >= 0) {
                        ::close(fd);
                    }
                }
                if (flow) {
                    flow->last = std::chrono::steady_clock::now();
                    const size_t dataAt = addrEnd + 2;
                    if (::send(flow->fd, p + dataAt, payload - dataAt, 0) >= 0)
                        *toDest += static_cast<long long>(payload - dataAt);
                }
            }
            buffer.erase(buffer.begin(), buffer.begin() + long(2 + length));
        }
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = flows.size(); i-- > 0;) {
            if (now - flows[i].last > std::chrono::seconds(30)) {
                ::close(flows[i].fd);
                flows.erase(flows.begin() + long(i));
            }
        }
        std::vector<pollfd> fds{{sslFd, POLLIN, 0}};
        for (const Flow &f : flows)
            fds.push_back({f.fd, POLLIN, 0});
        if (SSL_pending(ssl) == 0 && ::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            return "poll failed";
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            unsigned char chunk[16384];
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) {
                for (const Flow &f : flows)
                    ::close(f.fd);
                return "closed";
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const ssize_t n = ::recv(fds[i].fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (n < 0)
                continue;
            Flow &f = flows[i - 1];
            f.last = std::chrono::steady_clock::now();
            writeFrame(ssl, f.key, f.head, datagram.data(), size_t(n));
            *toClient += n;
        }
    }
}

// Sends close_notify and waits for the client's answer to it: its own
// close_notify (what it sends before that is dropped), or the end of its
// TCP connection, for at most --end-wait-ms. Returns the log fields that
// say which and when.
std::string endAndWait(SSL *ssl, int fd)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(config.endWaitMs);
    std::string peerEnd = "none";
    bool sent = false;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int e = SSL_ERROR_NONE;
        if (!sent) {
            const int k = SSL_shutdown(ssl);
            if (k >= 0) {
                sent = true;
                if (k == 1) { // the client's close_notify had come already
                    peerEnd = "close_notify";
                    break;
                }
                continue;
            }
            e = SSL_get_error(ssl, k);
        } else {
            unsigned char sink[16384];
            const int k = SSL_read(ssl, sink, sizeof sink);
            if (k > 0)
                continue;
            e = SSL_get_error(ssl, k);
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            peerEnd = "close_notify";
            break;
        }
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{fd, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (::poll(&p, 1, int(left)) < 0 && errno != EINTR)
                break;
            continue;
        }
        // The TCP connection ended under TLS: a FIN (end of file) or a reset.
        const unsigned long reason = ERR_GET_REASON(ERR_peek_error());
        if (errno == ECONNRESET || errno == EPIPE)
            peerEnd = "reset";
        else if ((e == SSL_ERROR_SYSCALL && errno == 0) || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            peerEnd = "fin";
        else
            peerEnd = "error";
        break;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return ",\"peerEnd\":\"" + peerEnd + "\",\"waitMs\":" + std::to_string(waited.count());
}

// Sends close_notify, waits (up to 10 s) until the kernel has put all of it
// on the wire, and has the close that follows reset the connection.
void notifyThenReset(SSL *ssl, int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int k = SSL_shutdown(ssl);
        if (k >= 0)
            break;
        const int e = SSL_get_error(ssl, k);
        if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || std::chrono::steady_clock::now() > deadline)
            break;
        pollfd p{fd, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, 10);
    }
    int unsent = 0;
    while (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 && std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 1);
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

int peerPort(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return 0;
    return ntohs(peer.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&peer)->sin_port
                                           : reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port);
}

void serve(int fd)
{
    const int id = nextStream++;
    setNoDelay(fd);
    SSL *ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    int dest = -1;
    if (SSL_accept(ssl) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        log("\"event\":\"tls-error\",\"stream\":" + std::to_string(id) + ",\"error\":" + jsonText(text));
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    std::vector<unsigned char> head;
    if (!readAtLeast(ssl, head, 25)) {
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    auto be32 = [&](size_t at) {
        return int32_t(uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8
                       | uint32_t(head[at + 3]));
    };
    const int32_t user = be32(0), account = be32(4);
    const bool identityOk = user == config.user && account == config.account
        && std::memcmp(head.data() + 8, config.token, 16) == 0;
    const int kind = head[24];
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    // Written once the destination has the first bytes: not on their way.
    const std::string openRecord = "\"event\":\"open\",\"stream\":" + std::to_string(id) + ",\"kind\":"
        + std::to_string(kind) + ",\"identity\":\"" + (identityOk ? "ok" : "bad") + "\",\"user\":"
        + std::to_string(user) + ",\"account\":" + std::to_string(account)
        + ",\"peerPort\":" + std::to_string(peerPort(fd))
        + ",\"resumed\":" + (SSL_session_reused(ssl) ? "true" : "false") + ",\"tls\":"
        + jsonText(std::string(SSL_get_version(ssl)) + " " + (cipher ? SSL_CIPHER_get_name(cipher) : ""));
    bool opened = false;
    std::string result, destName;
    long long toDest = 0, toClient = 0;
    size_t addrEnd = 0;
    std::string ending;
    if (!identityOk) {
        result = "bad identity";
    } else if (kind == 0) {
        log(openRecord);
        opened = true;
        destName = "udp";
        result = udpRelay(ssl, fd, std::vector<unsigned char>(head.begin() + 25, head.end()), &toDest, &toClient);
    } else if (kind == 1 && readAtLeast(ssl, head, 25 + 6)) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, head.data() + 25, text, sizeof text);
        destName = text;
        addrEnd = 29;
    } else if (kind == 4 && readAtLeast(ssl, head, 25 + 18)) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, head.data() + 25, text, sizeof text);
        destName = text;
        addrEnd = 41;
    } else if (kind == 3 && readAtLeast(ssl, head, 26) && readAtLeast(ssl, head, 26 + head[25] + 2u)) {
        destName.assign(reinterpret_cast<const char *>(head.data() + 26), head[25]);
        addrEnd = 26 + head[25];
    } else {
        result = "unknown kind";
    }
    if (result.empty()) {
        destName += ":" + std::to_string(head[addrEnd] << 8 | head[addrEnd + 1]);
        const auto it = config.destinations.find(destName);
        if (it == config.destinations.end()) {
            result = "refused destination";
        } else {
            dest = ::socket(it->second.first.ss_family, SOCK_STREAM, 0);
            if (dest < 0
                || ::connect(dest, reinterpret_cast<const sockaddr *>(&it->second.first), it->second.second) != 0) {
                result = "destination unreachable";
            } else {
                setNoDelay(dest);
                const std::vector<unsigned char> rest(head.begin() + long(addrEnd) + 2, head.end());
                // Blocking still: the first bytes go out whole.
                const bool sent = rest.empty() || ::send(dest, rest.data(), rest.size(), MSG_NOSIGNAL) == ssize_t(rest.size());
                toDest += sent ? static_cast<long long>(rest.size()) : 0;
                log(openRecord);
                opened = true;
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                fcntl(dest, F_SETFL, fcntl(dest, F_GETFL) | O_NONBLOCK);
                SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
                result = sent ? relay(ssl, fd, dest, {}, &toDest, &toClient) : "destination error";
                if (result == "reset") {
                    const linger now{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                } else if (config.end == Config::End::NotifyReset) {
                    notifyThenReset(ssl, fd);
                } else if (result == "closed" && config.end == Config::End::Wait) {
                    ending = endAndWait(ssl, fd);
                } else if (result != "closed" || config.end == Config::End::Notify) {
                    SSL_shutdown(ssl);
                }
            }
        }
    }
    if (!opened)
        log(openRecord);
    log("\"event\":\"close\",\"stream\":" + std::to_string(id) + ",\"kind\":\"" + (kind == 0 ? "udp" : "tcp")
        + "\",\"dest\":" + jsonText(destName)
        + ",\"toDest\":" + std::to_string(toDest) + ",\"toClient\":" + std::to_string(toClient)
        + ",\"result\":" + jsonText(result) + ending);
    if (dest >= 0)
        ::close(dest);
    SSL_free(ssl);
    ::close(fd);
}

void parse(int argc, char **argv)
{
    bool haveListen = false, haveToken = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string o = argv[i];
        if (i + 1 >= argc)
            usage(("missing value after " + o).c_str());
        const std::string v = argv[i + 1];
        if (o == "--listen") {
            haveListen = parseAddress(v, &config.listen, &config.listenLength);
            if (!haveListen)
                usage("bad --listen");
        } else if (o == "--cert") {
            config.cert = v;
        } else if (o == "--key") {
            config.key = v;
        } else if (o == "--user") {
            config.user = int32_t(std::strtol(v.c_str(), nullptr, 10));
        } else if (o == "--account") {
            config.account = int32_t(std::strtol(v.c_str(), nullptr, 10));
        } else if (o == "--token") {
            haveToken = v.size() == 32;
            for (size_t k = 0; haveToken && k < 16; ++k) {
                char pair[3] = {v[2 * k], v[2 * k + 1], 0};
                char *end = nullptr;
                config.token[k] = static_cast<unsigned char>(std::strtoul(pair, &end, 16));
                haveToken = *end == 0 && std::isxdigit(static_cast<unsigned char>(pair[0]));
            }
            if (!haveToken)
                usage("bad --token");
        } else if (o == "--dest") {
            const auto eq = v.find('=');
            std::pair<sockaddr_storage, socklen_t> target;
            if (eq == std::string::npos || !parseAddress(v.substr(eq + 1), &target.first, &target.second))
                usage("bad --dest");
            std::string name = v.substr(0, eq);
            if (name.size() > 2 && name.front() == '[') // "[::1]:80" as the stream names it: "::1:80"
                name = name.substr(1, name.find(']') - 1) + name.substr(name.find(']') + 1);
            config.destinations[name] = target;
        } else if (o == "--log") {
            config.logFile = v;
        } else if (o == "--end") {
            if (v == "wait")
                config.end = Config::End::Wait;
            else if (v == "notify")
                config.end = Config::End::Notify;
            else if (v == "notify-reset")
                config.end = Config::End::NotifyReset;
            else if (v == "fin")
                config.end = Config::End::Fin;
            else
                usage("bad --end");
        } else if (o == "--end-wait-ms") {
            char *end = nullptr;
            const long ms = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || ms < 0 || ms > 3600000)
                usage("bad --end-wait-ms");
            config.endWaitMs = int(ms);
        } else if (o == "--reset-after") {
            char *end = nullptr;
            config.resetAfter = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end || config.resetAfter < 0)
                usage("bad --reset-after");
        } else {
            usage(("unknown option " + o).c_str());
        }
    }
    if (!haveListen || config.cert.empty() || config.key.empty() || !haveToken)
        usage("--listen, --cert, --key and --token are required");
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    parse(argc, argv);
    if (!config.logFile.empty() && !(logOut = std::fopen(config.logFile.c_str(), "a")))
        usage("cannot open the log file");
    context = SSL_CTX_new(TLS_server_method());
    if (!context || !SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION)
        || SSL_CTX_use_certificate_chain_file(context, config.cert.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context, config.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "fastnode: bad certificate or key\n");
        return 1;
    }
    const int ls = ::socket(config.listen.ss_family, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || ::bind(ls, reinterpret_cast<const sockaddr *>(&config.listen), config.listenLength) != 0
        || ::listen(ls, 1024) != 0) {
        std::perror("fastnode: listen");
        return 1;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(ls, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    const uint16_t port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                                           : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    std::printf("listening %u\n", unsigned(port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::thread(serve, fd).detach();
    }
}
