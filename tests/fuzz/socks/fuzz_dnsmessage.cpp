// Parses arbitrary bytes as a DNS message and touches everything parsed.
#include "socks/dnsmessage.h"

#include <cstdint>
#include <cstdlib>

// Parses the input as a DNS message and aborts if it has more than one question, or if it has none
// but still carries an id, flags or answers. It then encodes every question and record and renders
// each record's data, throwing the results away, so only crashes on those paths are caught.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const DnsMessage message = DnsMessage::parse(input);
    if (message.questions().size() > 1)
        std::abort();
    if (message.questions().isEmpty() && (message.id() != 0 || message.flags() != 0 || !message.answers().isEmpty()))
        std::abort();
    for (const DnsQuestion &q : message.questions())
        q.toByteArray();
    for (const auto *section : {&message.answers(), &message.authorities(), &message.additionals()}) {
        for (const DnsResourceRecord &r : *section) {
            r.data().toString();
            r.toByteArray();
        }
    }
    return 0;
}
