// The TUN device inside the test's own network namespace: found by name,
// exclusive, never created implicitly, MTU from the interface, packets in
// both directions.

#include "unit/bridge/minitest.h"
#include "unit/bridge/packets.h"

#include "bridge/loop/eventloop.h"
#include "bridge/tun/tapdevice.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool run(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

bool exists(const std::string &name)
{
    struct stat st;
    return stat(("/sys/class/net/" + name).c_str(), &st) == 0;
}

unsigned interfaceFlags(const std::string &name)
{
    std::ifstream in("/sys/class/net/" + name + "/flags");
    unsigned flags = 0;
    in >> std::hex >> flags;
    return flags;
}

std::string spec(const std::string &name)
{
    return "tap0901:" + name + ":10.10.0.23:10.10.0.0:255.255.255.0";
}

struct Namespace {
    Namespace()
    {
        // Devices are made only inside the namespace that the test runner
        // created for this test, never in the machine's own.
        if (!std::getenv("VEXALO_NETNS")) {
            std::fprintf(stderr, "refusing to run outside scripts/netns-run\n");
            std::exit(2);
        }
    }
};
const Namespace guard;

} // namespace

TEST(foundByNameWithItsMtuAndSetUp)
{
    REQUIRE(run("ip tuntap add dev twtest0 mode tun && ip link set twtest0 mtu 1400"));
    auto loop = EventLoop::create();
    REQUIRE(loop);
    CHECK(!(interfaceFlags("twtest0") & IFF_UP));
    {
        TapDevice device;
        REQUIRE(device.open(*loop, spec("twtest0"), [] {}));
        CHECK_EQ(device.frameMtu(), 1400);
        CHECK(interfaceFlags("twtest0") & IFF_UP);

        // Only one bridge at a time on a device.
        TapDevice second;
        CHECK(!second.open(*loop, spec("twtest0"), [] {}));
    }
    // Released: the device can be opened again.
    TapDevice again;
    CHECK(again.open(*loop, spec("twtest0"), [] {}));
    again.release();
    run("ip link del twtest0");
}

TEST(missingOrTapModeOrMisnamedDeviceFails)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    TapDevice device;
    CHECK(!device.open(*loop, spec("twmissing"), [] {}));
    CHECK(!exists("twmissing"));    // not created by the attempt

    REQUIRE(run("ip tuntap add dev twtap0 mode tap"));
    CHECK(!device.open(*loop, spec("twtap0"), [] {}));
    run("ip link del twtap0");

    REQUIRE(run("ip tuntap add dev ZRTAP mode tun"));
    CHECK(!device.open(*loop, spec("zrtap"), [] {}));       // names are case-sensitive
    CHECK(!device.open(*loop, "tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0:x", [] {}));
    CHECK(device.open(*loop, spec("ZRTAP"), [] {}));
    device.release();
    run("ip link del ZRTAP");
    CHECK(!device.open(*loop, spec("lo"), [] {}));          // exists, but is no TUN device
}

TEST(packetsBothWays)
{
    REQUIRE(run("ip tuntap add dev twtest1 mode tun"));
    auto loop = EventLoop::create();
    REQUIRE(loop);
    TapDevice device;
    int errors = 0;
    REQUIRE(device.open(*loop, spec("twtest1"), [&] { ++errors; }));
    REQUIRE(run("ip addr add 10.10.0.23/24 dev twtest1"));

    // A local socket on the adapter's address receives what the bridge writes.
    const int local = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5300);
    addr.sin_addr.s_addr = inet_addr("10.10.0.23");
    REQUIRE(bind(local, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0);

    // What the system routes into the adapter comes out of a read.
    sockaddr_in remote = {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(9999);
    remote.sin_addr.s_addr = inet_addr("10.10.0.5");
    std::vector<uint8_t> buffer(size_t(device.frameMtu()));
    bool gotOutbound = false;
    device.receiveInterface().setDoneHandler([&](int n) {
        // Skip whatever else the system sends (IPv6 router solicitations...).
        if (n >= 28 && buffer[0] == 0x45 && buffer[9] == 17 && std::memcmp(&buffer[16], &remote.sin_addr, 4) == 0) {
            gotOutbound = true;
            CHECK_EQ(std::string(reinterpret_cast<char *>(&buffer[28]), size_t(n - 28)), std::string("out"));
            const auto packet = packets::udp("10.10.0.5", 9999, "10.10.0.23", 5300, "back");
            device.send(packet.data(), int(packet.size()));
            device.send(packet.data(), 13);     // too short: not written
            loop->quit(0);
            return;
        }
        device.receiveInterface().receive(buffer.data());
    });
    device.receiveInterface().receive(buffer.data());
    REQUIRE(sendto(local, "out", 3, 0, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) == 3);
    Timer deadline([&]() { loop->quit(99); }, 5000);
    loop->setTimer(deadline);
    CHECK_EQ(loop->run(), 0);
    CHECK(gotOutbound);
    char got[16];
    ssize_t n = -1;
    for (int i = 0; i < 200 && n < 0; ++i) {
        n = recv(local, got, sizeof(got), 0);
        if (n < 0)
            usleep(5000);
    }
    CHECK_EQ(n, ssize_t(4));
    CHECK_EQ(std::string(got, 4), std::string("back"));
    CHECK_EQ(recv(local, got, sizeof(got), 0), ssize_t(-1));
    CHECK_EQ(errors, 0);
    close(local);
    device.release();
    run("ip link del twtest1");
}

TEST(deviceRemovedUnderTheBridgeReportsAnError)
{
    REQUIRE(run("ip tuntap add dev twtest2 mode tun"));
    auto loop = EventLoop::create();
    REQUIRE(loop);
    TapDevice device;
    int errors = 0;
    REQUIRE(device.open(*loop, spec("twtest2"), [&] {
        ++errors;
        loop->quit(0);
    }));
    std::vector<uint8_t> buffer(size_t(device.frameMtu()));
    device.receiveInterface().setDoneHandler([&](int) { device.receiveInterface().receive(buffer.data()); });
    device.receiveInterface().receive(buffer.data());
    Timer remove([&]() { REQUIRE(run("ip link del twtest2")); }, 20);
    Timer deadline([&]() { loop->quit(99); }, 5000);
    loop->setTimer(remove);
    loop->setTimer(deadline);
    CHECK_EQ(loop->run(), 0);
    CHECK_EQ(errors, 1);
    device.release();
}

MINITEST_MAIN
