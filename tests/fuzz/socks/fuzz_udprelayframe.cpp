// Feeds the input to the frame decoder as a node stream that arrives in
// pieces, the way the relay does, and checks that every decoded frame
// encodes back to the bytes it came from.
#include "socks/udprelayframe.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    QByteArray buffer;
    int offset = 0;
    int chunk = 1;
    while (offset < input.size()) {
        buffer.append(input.mid(offset, chunk));
        offset += chunk;
        chunk = chunk * 3 + 1;
        for (;;) {
            UdpRelayFrame frame;
            int frameSize = 0;
            const auto result = UdpRelayFrame::decode(buffer, &frame, &frameSize);
            if (result == UdpRelayFrame::Invalid)
                return 0;
            if (result == UdpRelayFrame::NeedMore)
                break;
            if (frameSize <= 0 || frameSize > buffer.size() || frame.encode() != buffer.left(frameSize))
                std::abort();
            QHostAddress address;
            quint16 port = 0;
            UdpRelayFrame::parseKey(frame.key, &address, &port);
            buffer.remove(0, frameSize);
        }
    }
    return 0;
}
