// relaybench: destination and load client of the relay benchmark.
//
//   relaybench serve ADDR:PORT
//       per connection, one line: "GET n" -> n bytes, then close;
//       "PUT n" -> reads n bytes, answers "OK\n", closes.
//   relaybench down|up ADDR:PORT --bytes N [--streams K] [--socks ADDR:PORT]
//       K parallel streams moving N bytes each; prints "mbps X" (aggregate,
//       10^6 bytes per second).
//   relaybench ttfb ADDR:PORT --count N [--socks ADDR:PORT] [--raw 1] [--pause-us U]
//       N sequential new connections each fetching 1 KiB; prints the time to
//       the first byte of each answer as "p50_ms X p99_ms Y open_p50_ms O
//       request_p50_ms Q", or with --raw one line per connection: "total open
//       request" in ms. open: from connect() until the stream is ready (the
//       SOCKS5 exchange done); request: from sending the request until the
//       first byte; total: the two together. With --pause-us the request goes
//       out U microseconds after the stream is ready (not counted in total).
//   relaybench turns ADDR:PORT --count N --socks A --socks B [--socks C...] [--pause-us U] [--run K]
//       the same through several SOCKS5 servers in turn: N cycles of K (1)
//       new connections, one after the other, through each, in the order
//       given in even cycles and the reverse in odd ones, so that the servers
//       meet the machine's busy moments alike; one line per connection:
//       "server total open request" (server: its place among the --socks,
//       from 0).
//   relaybench slow ADDR:PORT --streams K --bytes N --seconds S --pid P [--socks ADDR:PORT]
//       K connections fetching N bytes, each reading 1 KiB every 100 ms; after
//       S seconds prints the VmRSS of process P as "rss_kb X".
//   relaybench burst ADDR:PORT --streams K --bytes N --pid P [--socks ADDR:PORT]
//       opens K connections at once, each fetching N bytes, reads them all to
//       the end, closes them; prints the highest VmRSS of process P seen
//       meanwhile as "peak_rss_kb X".
//   relaybench startup ADDR:PORT PROGRAM [ARGS...]
//       starts PROGRAM (a SOCKS5 server that is to listen at ADDR:PORT) and
//       tries to connect every millisecond, as a client that waits for it
//       would; once a connection is taken, sends a SOCKS5 greeting (no
//       authentication) on it. Prints, in ms from the start, "accept_ms X
//       greeting_ms Y": the first connection taken, the greeting's answer.
//       Then ends the program (SIGTERM).
// With --socks the connection goes through that SOCKS5 server (CONNECT,
// IPv4 destination); without it straight to ADDR:PORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint
{
    sockaddr_in addr{};
};

Endpoint parseEndpoint(const std::string &text)
{
    Endpoint e;
    const auto colon = text.rfind(':');
    e.addr.sin_family = AF_INET;
    e.addr.sin_port = htons(uint16_t(std::atoi(text.substr(colon + 1).c_str())));
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &e.addr.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", text.c_str());
        std::exit(2);
    }
    return e;
}

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(1);
}

bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool readExact(int fd, char *p, size_t n)
{
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

const std::vector<char> &block()
{
    static std::vector<char> b = [] {
        std::vector<char> v(1 << 20);
        uint32_t x = 1;
        for (auto &c : v) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        return v;
    }();
    return b;
}

int openStream(const Endpoint &target, const Endpoint *socks)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        die("socket");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const Endpoint &first = socks ? *socks : target;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&first.addr), sizeof first.addr) != 0)
        die("connect");
    if (socks) {
        char reply[10];
        if (!writeAll(fd, "\x05\x01\x00", 3) || !readExact(fd, reply, 2) || reply[0] != 5 || reply[1] != 0)
            die("socks greeting");
        char req[10] = {5, 1, 0, 1};
        std::memcpy(req + 4, &target.addr.sin_addr, 4);
        std::memcpy(req + 8, &target.addr.sin_port, 2);
        if (!writeAll(fd, req, 10) || !readExact(fd, reply, 10) || reply[1] != 0)
            die("socks connect");
    }
    return fd;
}

// ---- destination ----

void serveOne(int fd)
{
    std::string line;
    char c;
    while (line.size() < 64 && ::recv(fd, &c, 1, 0) == 1 && c != '\n')
        line += c;
    const long long n = std::atoll(line.c_str() + std::min<size_t>(4, line.size()));
    if (line.rfind("GET ", 0) == 0) {
        long long left = n;
        while (left > 0) {
            const size_t k = size_t(std::min<long long>(left, (long long)block().size()));
            if (!writeAll(fd, block().data(), k))
                break;
            left -= (long long)k;
        }
    } else if (line.rfind("PUT ", 0) == 0) {
        std::vector<char> buf(1 << 20);
        long long left = n;
        while (left > 0) {
            const ssize_t k = ::recv(fd, buf.data(), size_t(std::min<long long>(left, (long long)buf.size())), 0);
            if (k <= 0)
                break;
            left -= k;
        }
        if (left == 0)
            writeAll(fd, "OK\n", 3);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
}

int serve(const Endpoint &at)
{
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(ls, reinterpret_cast<const sockaddr *>(&at.addr), sizeof at.addr) != 0 || ::listen(ls, 512) != 0)
        die("listen");
    for (;;) {
        const int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0)
            continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serveOne, fd).detach();
    }
}

// ---- clients ----

bool moveOne(const Endpoint &target, const Endpoint *socks, bool down, long long bytes)
{
    const int fd = openStream(target, socks);
    const std::string cmd = std::string(down ? "GET " : "PUT ") + std::to_string(bytes) + "\n";
    bool ok = writeAll(fd, cmd.data(), cmd.size());
    if (down) {
        std::vector<char> buf(1 << 20);
        long long got = 0;
        ssize_t k;
        while (ok && (k = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
            got += k;
        ok = ok && got == bytes;
    } else {
        long long left = bytes;
        while (ok && left > 0) {
            const size_t k = size_t(std::min<long long>(left, (long long)block().size()));
            ok = writeAll(fd, block().data(), k);
            left -= (long long)k;
        }
        char reply[3];
        ok = ok && readExact(fd, reply, 3) && std::memcmp(reply, "OK\n", 3) == 0;
    }
    ::close(fd);
    return ok;
}

int throughput(const Endpoint &target, const Endpoint *socks, bool down, long long bytes, int streams)
{
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i)
        ts.emplace_back([&] {
            if (!moveOne(target, socks, down, bytes))
                ++failed;
        });
    for (auto &t : ts)
        t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) {
        std::fprintf(stderr, "%d stream(s) failed\n", int(failed));
        return 1;
    }
    std::printf("mbps %.1f\n", double(bytes) * streams / secs / 1e6);
    return 0;
}

int ttfb(const Endpoint &target, const Endpoint *socks, int count, bool raw, int pauseUs)
{
    std::vector<double> total, open, request;
    char buf[2048];
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        const int fd = openStream(target, socks);
        const auto t1 = Clock::now();
        if (pauseUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        const auto t2 = Clock::now();
        if (!writeAll(fd, "GET 1024\n", 9) || ::recv(fd, buf, sizeof buf, 0) <= 0)
            die("ttfb");
        const auto t3 = Clock::now();
        open.push_back(ms(t1 - t0));
        request.push_back(ms(t3 - t2));
        total.push_back(open.back() + request.back());
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }
    if (raw) {
        for (size_t i = 0; i < total.size(); ++i)
            std::printf("%.3f %.3f %.3f\n", total[i], open[i], request[i]);
        return 0;
    }
    auto pct = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    };
    std::printf("p50_ms %.3f p99_ms %.3f open_p50_ms %.3f request_p50_ms %.3f\n", pct(total, 0.50),
                pct(total, 0.99), pct(open, 0.50), pct(request, 0.50));
    return 0;
}

// One connection's first byte, as ttfb() measures it: {total, open, request}.
struct FirstByte
{
    double total, open, request;
};

FirstByte firstByte(const Endpoint &target, const Endpoint &socks, int pauseUs)
{
    char buf[2048];
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const auto t0 = Clock::now();
    const int fd = openStream(target, &socks);
    const auto t1 = Clock::now();
    if (pauseUs > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    const auto t2 = Clock::now();
    if (!writeAll(fd, "GET 1024\n", 9) || ::recv(fd, buf, sizeof buf, 0) <= 0)
        die("ttfb");
    const auto t3 = Clock::now();
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    return {ms(t1 - t0) + ms(t3 - t2), ms(t1 - t0), ms(t3 - t2)};
}

int turns(const Endpoint &target, const std::vector<Endpoint> &servers, int count, int pauseUs, int run)
{
    if (servers.size() < 2) {
        std::fprintf(stderr, "turns: at least two --socks\n");
        return 2;
    }
    struct Line
    {
        size_t server;
        FirstByte f;
    };
    std::vector<Line> lines;
    lines.reserve(size_t(count) * servers.size() * size_t(std::max(run, 1)));
    for (int cycle = 0; cycle < count; ++cycle) {
        for (size_t k = 0; k < servers.size(); ++k) {
            const size_t i = cycle % 2 == 0 ? k : servers.size() - 1 - k;
            for (int j = 0; j < std::max(run, 1); ++j)
                lines.push_back({i, firstByte(target, servers[i], pauseUs)});
        }
    }
    for (const Line &l : lines)
        std::printf("%zu %.3f %.3f %.3f\n", l.server, l.f.total, l.f.open, l.f.request);
    return 0;
}

long rssKb(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> value;
            break;
        }
        f.ignore(4096, '\n');
    }
    return value;
}

int slow(const Endpoint &target, const Endpoint *socks, int streams, long long bytes, int seconds, int pid)
{
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i) {
        const int fd = openStream(target, socks);
        const int small = 16384;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string cmd = "GET " + std::to_string(bytes) + "\n";
        writeAll(fd, cmd.data(), cmd.size());
        fds.push_back(fd);
    }
    char buf[1024];
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        for (int fd : fds)
            ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("rss_kb %ld\n", rssKb(pid));
    for (int fd : fds)
        ::close(fd);
    return 0;
}

int burst(const Endpoint &target, const Endpoint *socks, int streams, long long bytes, int pid)
{
    std::vector<pollfd> fds;
    std::vector<long long> got(size_t(streams), 0);
    const std::string cmd = "GET " + std::to_string(bytes) + "\n";
    long peak = rssKb(pid);
    for (int i = 0; i < streams; ++i) {
        const int fd = openStream(target, socks);
        if (!writeAll(fd, cmd.data(), cmd.size()))
            die("burst request");
        fds.push_back({fd, POLLIN, 0});
        if (i % 50 == 0)
            peak = std::max(peak, rssKb(pid));
    }
    std::vector<char> buf(1 << 16);
    int open = streams;
    auto lastSample = Clock::now();
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), 1000) < 0)
            die("poll");
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t k = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
            if (k > 0) {
                got[i] += k;
                continue;
            }
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
            if (got[i] != bytes) {
                std::fprintf(stderr, "stream %zu got %lld of %lld bytes\n", i, got[i], bytes);
                return 1;
            }
        }
        if (Clock::now() - lastSample > std::chrono::milliseconds(50)) {
            peak = std::max(peak, rssKb(pid));
            lastSample = Clock::now();
        }
    }
    std::printf("peak_rss_kb %ld\n", peak);
    return 0;
}

} // namespace

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int startup(const Endpoint &at, char **program)
{
    const Clock::time_point t0 = Clock::now();
    const pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program[0], program);
        std::perror(program[0]);
        _exit(127);
    }
    int status = 0;
    const auto fail = [&](const char *what) {
        std::fprintf(stderr, "startup: %s\n", what);
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return 1;
    };
    int fd = -1;
    double acceptMs = 0;
    while (fd < 0) {
        if (waitpid(child, &status, WNOHANG) == child)
            return fail("the program ended");
        if (msSince(t0) > 60000)
            return fail("nothing listens after 60 s");
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            die("socket");
        if (connect(fd, reinterpret_cast<const sockaddr *>(&at.addr), sizeof at.addr) == 0) {
            acceptMs = msSince(t0);
            break;
        }
        close(fd);
        fd = -1;
        usleep(1000);
    }
    const timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const char greeting[] = {5, 1, 0};
    char answer[2];
    if (!writeAll(fd, greeting, sizeof greeting) || !readExact(fd, answer, sizeof answer))
        return fail("no answer to the greeting");
    const double greetingMs = msSince(t0);
    close(fd);
    if (answer[0] != 5 || answer[1] != 0)
        return fail("the greeting's answer is not 05 00");
    std::printf("accept_ms %.2f greeting_ms %.2f\n", acceptMs, greetingMs);
    kill(child, SIGTERM);
    waitpid(child, &status, 0);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: relaybench serve|down|up|ttfb|turns|slow|burst|startup ADDR:PORT [options]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const Endpoint target = parseEndpoint(argv[2]);
    if (mode == "startup") {
        if (argc < 4) {
            std::fprintf(stderr, "usage: relaybench startup ADDR:PORT PROGRAM [ARGS...]\n");
            return 2;
        }
        return startup(target, argv + 3);
    }
    Endpoint socks;
    bool viaSocks = false;
    std::vector<Endpoint> allSocks; // every --socks, for turns
    long long bytes = 1 << 20;
    int streams = 1, count = 200, seconds = 3, pid = 0, pauseUs = 0, run = 1;
    bool raw = false;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        const char *v = argv[i + 1];
        if (o == "--socks") {
            socks = parseEndpoint(v);
            viaSocks = true;
            allSocks.push_back(socks);
        } else if (o == "--bytes") {
            bytes = std::atoll(v);
        } else if (o == "--streams") {
            streams = std::atoi(v);
        } else if (o == "--count") {
            count = std::atoi(v);
        } else if (o == "--seconds") {
            seconds = std::atoi(v);
        } else if (o == "--pid") {
            pid = std::atoi(v);
        } else if (o == "--pause-us") {
            pauseUs = std::atoi(v);
        } else if (o == "--run") {
            run = std::atoi(v);
        } else if (o == "--raw") {
            raw = std::atoi(v) != 0;
        } else {
            std::fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
    }
    const Endpoint *s = viaSocks ? &socks : nullptr;
    if (mode == "serve")
        return serve(target);
    if (mode == "down" || mode == "up")
        return throughput(target, s, mode == "down", bytes, streams);
    if (mode == "ttfb")
        return ttfb(target, s, count, raw, pauseUs);
    if (mode == "turns")
        return turns(target, allSocks, count, pauseUs, run);
    if (mode == "slow")
        return slow(target, s, streams, bytes, seconds, pid);
    if (mode == "burst")
        return burst(target, s, streams, bytes, pid);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
