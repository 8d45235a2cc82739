// Packets of any bytes read from the device, into the UDP diversion hook
// and the embedded stack, with the stack's timer and its connections
// exercised in between.
//
// Input: records of [op][length high][length low][bytes...]:
//   op % 4 == 0  the bytes are one packet from the device
//   op % 4 == 1  a quarter second passes (TCP timer)
//   op % 4 == 2  every accepted connection writes the bytes back
//   op % 4 == 3  every accepted connection is closed

#include "support/bridge/fakeport.h"

#include "bridge/tun/embeddedstack.h"
#include "bridge/loop/eventloop.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Run {
    FakeClock clock;
    FakePort port{clock};
    EventLoop loop{port, clock};
    std::vector<tcp_pcb *> connections;
    IoOperation stepper;
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    EmbeddedStack stack;

    Run(const uint8_t *d, size_t n)
        : data(d)
        , size(n)
        , stack(loop, 1500, inet_addr("10.10.0.1"), inet_addr("255.255.255.0"), hooks())
    {
        stepper.init(loop, [this](IoEvent e, size_t) {
            if (e == IoEvent::LoopReleased)
                stepper.release();
            else
                step();
        });
        port.onIdle = [this]() { port.post(stepper, true, 0); };
        stack.deviceInput().setDoneHandler([]() {});
        stack.start();
    }

    ~Run()
    {
        while (tcp_active_pcbs)
            tcp_abort(tcp_active_pcbs);
        while (tcp_tw_pcbs)
            tcp_abort(tcp_tw_pcbs);
        stack.shutdown();
    }

    EmbeddedStack::Hooks hooks()
    {
        EmbeddedStack::Hooks h;
        h.divert = [](const uint8_t *d, int n) { return n > 0 && (d[0] & 0x0f) == 0x0e; };
        h.writeToDevice = [](const uint8_t *, int) {};
        h.accept = [this](tcp_pcb *pcb, err_t err) -> err_t {
            if (err != ERR_OK || !pcb)
                return ERR_VAL;
            connections.push_back(pcb);
            tcp_arg(pcb, this);
            tcp_recv(pcb, [](void *, tcp_pcb *c, pbuf *p, err_t) -> err_t {
                if (p) {
                    tcp_recved(c, p->tot_len);
                    pbuf_free(p);
                }
                return ERR_OK;
            });
            tcp_err(pcb, [](void *arg, err_t) { static_cast<Run *>(arg)->connections.clear(); });
            return ERR_OK;
        };
        h.isQuitting = []() { return false; };
        return h;
    }

    void forget(tcp_pcb *pcb)
    {
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_err(pcb, nullptr);
    }

    void step()
    {
        if (pos + 3 > size) {
            loop.quit(0);
            return;
        }
        const uint8_t op = data[pos];
        size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (length > size - pos)
            length = size - pos;
        const uint8_t *bytes = data + pos;
        pos += length;
        switch (op % 4) {
        case 0:
            if (length <= size_t(stack.deviceInput().mtu()))
                stack.deviceInput().send(bytes, int(length));
            break;
        case 1:
            clock.now += EmbeddedStack::TcpTimerIntervalMs;
            break;
        case 2:
            for (tcp_pcb *c : std::vector<tcp_pcb *>(connections)) {
                const u16_t room = tcp_sndbuf(c);
                if (length > 0 && room > 0)
                    tcp_write(c, bytes, u16_t(length < room ? length : room), TCP_WRITE_FLAG_COPY);
            }
            for (tcp_pcb *c : std::vector<tcp_pcb *>(connections))
                tcp_output(c);
            break;
        case 3: {
            std::vector<tcp_pcb *> all;
            all.swap(connections);
            for (tcp_pcb *c : all) {
                forget(c);
                if (tcp_close(c) != ERR_OK)
                    tcp_abort(c);
            }
            break;
        }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Run run(data, size);
    run.loop.run();
    return 0;
}
