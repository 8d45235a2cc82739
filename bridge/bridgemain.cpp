/*
 * Runs the bridge from start to stop. It parses the arguments, then creates, in order, the event
 * loop, the signal handling, the TUN device, the TCP flow context, the embedded stack, the UDP
 * association client and the pump that feeds device packets into the stack, all held in one
 * BridgeContext. The stack hooks and the UDP reply callback capture that context by reference, so
 * it must outlive them; shutdown releases them first. A signal and a device failure both go
 * through quitRequest, which stops the loop once, and the function then returns 1.
 */
#include "bridge/bridgemain.h"

#include "bridge/bridgecommandline.h"
#include "bridge/loop/consolecontrol.h"
#include "bridge/tun/embeddedstack.h"
#include "bridge/loop/eventloop.h"
#include "bridge/resourcelimits.h"
#include "bridge/tun/singlepacketpump.h"
#include "bridge/tun/tapdevice.h"
#include "bridge/tun/tapspec.h"
#include "bridge/flow/tcpflow.h"
#include "bridge/flow/udpassociateclient.h"
#include "bridge/tun/udppacket.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

// Every path returns this status, a normal stop after the loop included.
constexpr int ExitStatus = 1;

int fail(const std::string &reason)
{
    std::fprintf(stderr, "tunweave: %s\n", reason.c_str());
    return ExitStatus;
}

// Why the TUN device named on the command line could not be opened.
std::string tunFailure(const std::string &specText)
{
    TapSpec spec;
    if (!TapSpec::parse(specText, spec))
        return "bad TUN device description \"" + specText + "\"";
    // The description parses, so the sysfs entry tells a missing interface apart from one that
    // exists but cannot be attached.
    if (::access(("/sys/class/net/" + spec.connectionName).c_str(), F_OK) != 0)
        return "no TUN device named " + spec.connectionName;
    return "cannot attach to " + spec.connectionName + ": not a tun device, or in use";
}

// Everything the running bridge owns; members are released in reverse order
// of construction, after the flows and associations.
struct BridgeContext {
    BridgeCommandLine commandLine;
    // A single offer with default fields: method 0, no authentication.
    std::vector<SocksAuthOffer> offers{SocksAuthOffer{}};
    // Set once by quitRequest; writeUdpReply and the stack's isQuitting hook read it.
    bool quitting = false;
    std::unique_ptr<EventLoop> loop;
    ConsoleControl console;
    TapDevice device;
    std::unique_ptr<EmbeddedStack> stack;
    std::unique_ptr<SinglePacketPump> readPump;
    std::unique_ptr<UdpAssociateClient> udp;
    std::unique_ptr<TcpFlow::Context> flows;

    void quitRequest()
    {
        // A second request, from the console or the device, is ignored so loop->quit runs once.
        if (quitting)
            return;
        quitting = true;
        loop->quit(ExitStatus);
    }

    void writeUdpReply(const BridgeAddress &source, const BridgeAddress &remote, const uint8_t *data,
                       size_t length)
    {
        // Replies are dropped once quitting, and only IPv4 sources get one.
        if (quitting || source.family != AddressFamily::IPv4)
            return;
        std::vector<uint8_t> &buffer = stack->deviceWriteBuffer();
        // The packet is built in the stack's device write buffer, no larger than frameMtu, with
        // remote as sender and source as receiver; a result of 0 sends nothing.
        const size_t n = UdpPacket::build(buffer.data(), size_t(device.frameMtu()), remote, source, data, length);
        if (n > 0)
            device.send(buffer.data(), int(n));
    }

    void shutdown()
    {
        // Flows are released and the stack shut down while every object still exists; only then
        // are the UDP client, pump, stack and flow context destroyed, then the device released and
        // the console finished.
        if (flows)
            flows->releaseAll();
        if (stack)
            stack->shutdown();
        udp.reset();
        readPump.reset();
        stack.reset();
        flows.reset();
        device.release();
        console.finish();
    }
};

} // namespace

int bridgeMain(int argc, const char *const *argv)
{
    BridgeContext bridge;
    std::string error;
    if (!BridgeCommandLine::parse(argc, argv, bridge.commandLine, error))
        return fail(error);
    // Raised before the loop and any socket are created.
    raiseOpenFileLimit();

    bridge.loop = EventLoop::create();
    if (!bridge.loop)
        return fail("cannot create the event loop");
    EventLoop &loop = *bridge.loop;
    if (!bridge.console.install(loop, [&bridge]() { bridge.quitRequest(); }))
        return fail("cannot install the signal handling");
    if (!bridge.device.open(loop, bridge.commandLine.tapSpec, [&bridge]() { bridge.quitRequest(); }))
        return fail(tunFailure(bridge.commandLine.tapSpec));

    const int mtu = bridge.device.frameMtu();
    bridge.flows = std::make_unique<TcpFlow::Context>(loop, bridge.commandLine.socksServer, bridge.offers);
    EmbeddedStack::Hooks hooks;
    // bridge.udp is still empty here; it is set below, before the stack is started.
    hooks.divert = [&bridge](const uint8_t *data, int length) { return bridge.udp->divert(data, size_t(length)); };
    hooks.writeToDevice = [&bridge](const uint8_t *data, int length) { bridge.device.send(data, length); };
    hooks.writeTcpRun = [&bridge](const uint8_t *data, int length, int headersLength, int segmentSize) {
        bridge.device.sendTcpRun(data, length, headersLength, segmentSize);
    };
    hooks.accept = [&bridge](tcp_pcb *pcb, err_t err) { return TcpFlow::accept(*bridge.flows, pcb, err); };
    // The stack asks to stop only when it cannot start.
    hooks.quitRequest = [&bridge]() {
        fail("the embedded TCP/IP stack could not start");
        bridge.quitRequest();
    };
    hooks.isQuitting = [&bridge]() { return bridge.quitting; };
    bridge.stack = std::make_unique<EmbeddedStack>(loop, mtu, bridge.commandLine.interfaceAddress,
                                                   bridge.commandLine.interfaceNetmask, hooks);

    UdpAssociateClient::Settings udp;
    // Clamped at 0 so a frame MTU smaller than the packet headers cannot give a negative datagram
    // size.
    udp.udpMtu = std::max(mtu - int(UdpPacket::HeadersLength), 0);
    // Up to 4096 associations, a queue size of 16 and a 10000 ms idle time.
    udp.maxAssociations = 4096;
    udp.queueSize = 16;
    udp.idleMs = 10000;
    bridge.udp = std::make_unique<UdpAssociateClient>(
        loop, udp, bridge.commandLine.socksServer, bridge.offers,
        [&bridge](const BridgeAddress &source, const BridgeAddress &remote, const uint8_t *data, size_t length) {
            bridge.writeUdpReply(source, remote, data, length);
        });

    // Created before start so device packets have a path into the stack from the first loop turn.
    bridge.readPump = std::make_unique<SinglePacketPump>(bridge.device.receiveInterface(), bridge.stack->deviceInput());
    bridge.stack->start();

    // The loop's status is not used; the exit status stays 1.
    const int status = loop.run();
    bridge.shutdown();
    (void)status;
    return ExitStatus;
}
