// Reads arbitrary bytes as a DNS message and every record in it. Only the
// library's two error kinds may come out; every name read must survive a
// write and a second read unchanged.
#include "dns/dnsrecords.h"
#include "dns/dnswirereader.h"
#include "dns/dnswirewriter.h"

#include <cstdlib>
#include <stdexcept>

namespace {

void checkNameRoundTrip(const WireName &name)
{
    WireWriter writer(name, 1, 1, 512);
    const std::string bytes = writer.toBytes();
    WireReader reader(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint16_t>(bytes.size()));
    if (reader.questionName() != name || reader.questionName().toText() != name.toText())
        std::abort();
}

void readMessage(const uint8_t *data, uint16_t size)
{
    WireReader reader(data, size);
    checkNameRoundTrip(reader.questionName());
    WireReader::Section section;
    WireName name;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::unique_ptr<RRGen> content;
    WireWriter echo(WireName(), 0, 0, 0xFFFF);
    while (reader.readRecord(section, name, type, ttl, content)) {
        if (section < WireReader::Answer || section > WireReader::Additional || content->type() != type)
            std::abort();
        checkNameRoundTrip(name);
        content->toText();
        try {
            content->writeData(echo);
        } catch (const std::out_of_range &) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    try {
        readMessage(data, static_cast<uint16_t>(size));
    } catch (const std::runtime_error &) {
    } catch (const std::out_of_range &) {
    }
    return 0;
}
