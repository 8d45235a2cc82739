/*
 * Converts the record data of a DNS resource record between wire form and text. RRGen::read picks
 * a subclass by type code, and that subclass's constructor pulls its fields from a WireReader in
 * wire order. writeData pushes the same fields back to a WireWriter in the same order, always
 * writing names as compressible. toText builds the presentation form from those fields. TXT and
 * RRSIG data run up to the reader's dataEnd, so those two constructors need the reader to have set
 * it for the current record, as readRecord does.
 */
#include "dns/dnsrecords.h"

#include "dns/dnswirereader.h"
#include "dns/dnswirewriter.h"

#include <cstdio>

namespace {

// A character string is one length byte followed by that many bytes, so it holds 0 to 255 bytes. A
// length that runs past the message end makes readBlob throw std::out_of_range.
std::string readCharString(WireReader &reader)
{
    const uint8_t n = reader.read8();
    return reader.readBlob(n);
}

std::string quoted(const std::string &s)
{
    return '"' + s + '"';
}

std::string ipv4Text(uint32_t a)
{
    return std::to_string(a >> 24) + '.' + std::to_string(a >> 16 & 0xFF) + '.' + std::to_string(a >> 8 & 0xFF)
        + '.' + std::to_string(a & 0xFF);
}

// RFC 5952 form: lower case, no leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", and the IPv4-mapped
// range with a dotted tail.
std::string ipv6Text(const std::array<uint8_t, 16> &b)
{
    uint16_t g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
    if (mapped)
        return "::ffff:" + ipv4Text(uint32_t(g[6]) << 16 | g[7]);

    // bestStart stays -1 when no run of at least two zero groups exists, so every group is printed
    // and single zeros show as "0". The strict > keeps the first of equal runs:
    // 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1".
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            ++j;
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        // The "::" stands for the whole run, so i jumps to the run's last group. The next group
        // then finds a trailing ':' and adds no separator, and a run at the end leaves the text
        // ending in "::".
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        // "%x" gives lower case with no leading zeros. Four hex digits plus the terminator fit the
        // eight-byte buffer.
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

} // namespace

RRGen::~RRGen() = default;

// Only UnknownGen uses length. Known types read as many bytes as their fields need, and readRecord
// then compares the position with the record's end. OPT and every unlisted type keep their bytes
// uninterpreted.
std::unique_ptr<RRGen> RRGen::read(uint16_t type, WireReader &reader, uint16_t length)
{
    switch (type) {
    case AGen::kType:
        return std::make_unique<AGen>(reader);
    case NSGen::kType:
        return std::make_unique<NSGen>(reader);
    case CNAMEGen::kType:
        return std::make_unique<CNAMEGen>(reader);
    case SOAGen::kType:
        return std::make_unique<SOAGen>(reader);
    case PTRGen::kType:
        return std::make_unique<PTRGen>(reader);
    case MXGen::kType:
        return std::make_unique<MXGen>(reader);
    case TXTGen::kType:
        return std::make_unique<TXTGen>(reader);
    case AAAAGen::kType:
        return std::make_unique<AAAAGen>(reader);
    case SRVGen::kType:
        return std::make_unique<SRVGen>(reader);
    case NAPTRGen::kType:
        return std::make_unique<NAPTRGen>(reader);
    case RRSIGGen::kType:
        return std::make_unique<RRSIGGen>(reader);
    default:
        return std::make_unique<UnknownGen>(type, reader.readBlob(length));
    }
}

// Linear search over a small fixed table. It also names types that read stores as UnknownGen, such
// as DS or OPT.
std::string RRGen::typeName(uint16_t type)
{
    static const struct {
        uint16_t type;
        const char *name;
    } table[] = {
        {1, "A"},      {2, "NS"},     {5, "CNAME"},   {6, "SOA"},  {12, "PTR"},  {15, "MX"},    {16, "TXT"},
        {28, "AAAA"},  {33, "SRV"},   {35, "NAPTR"},  {43, "DS"},  {46, "RRSIG"}, {47, "NSEC"}, {48, "DNSKEY"},
        {50, "NSEC3"}, {41, "OPT"},   {251, "IXFR"},  {252, "AXFR"}, {255, "ANY"}, {257, "CAA"},
    };
    for (const auto &e : table) {
        if (e.type == type)
            return e.name;
    }
    return "?";
}

AGen::AGen(WireReader &reader)
    : address(reader.read32())
{
}

void AGen::writeData(WireWriter &writer) const
{
    writer.write32(address);
}

std::string AGen::toText() const
{
    return ipv4Text(address);
}

NameGen::NameGen(WireReader &reader)
    : name(reader.readName())
{
}

void NameGen::writeData(WireWriter &writer) const
{
    // Passing true lets the name point at an earlier copy and registers its suffixes for names
    // written later.
    writer.writeName(name, true);
}

std::string NameGen::toText() const
{
    return name.toText();
}

// Initializers run in member declaration order, which here matches wire order. Reordering the
// members in the header would reorder the reads; MX, SRV, NAPTR and RRSIG depend on this in the
// same way.
SOAGen::SOAGen(WireReader &reader)
    : mname(reader.readName())
    , rname(reader.readName())
    , serial(reader.read32())
    , refresh(reader.read32())
    , retry(reader.read32())
    , expire(reader.read32())
    , minimum(reader.read32())
{
}

void SOAGen::writeData(WireWriter &writer) const
{
    writer.writeName(mname, true);
    writer.writeName(rname, true);
    for (uint32_t v : {serial, refresh, retry, expire, minimum})
        writer.write32(v);
}

std::string SOAGen::toText() const
{
    return mname.toText() + ' ' + rname.toText() + ' ' + std::to_string(serial) + ' ' + std::to_string(refresh) + ' '
        + std::to_string(retry) + ' ' + std::to_string(expire) + ' ' + std::to_string(minimum);
}

MXGen::MXGen(WireReader &reader)
    : preference(reader.read16())
    , exchange(reader.readName())
{
}

void MXGen::writeData(WireWriter &writer) const
{
    writer.write16(preference);
    writer.writeName(exchange, true);
}

std::string MXGen::toText() const
{
    return std::to_string(preference) + ' ' + exchange.toText();
}

TXTGen::TXTGen(WireReader &reader)
{
    // Reads strings until the record's data end, so empty data gives no strings. A length byte
    // that reaches beyond dataEnd moves the position past it, and readRecord then throws.
    while (reader.position() < reader.dataEnd())
        strings.push_back(readCharString(reader));
}

void TXTGen::writeData(WireWriter &writer) const
{
    for (const std::string &s : strings)
        writer.writeString(s);
}

std::string TXTGen::toText() const
{
    std::string out;
    for (const std::string &s : strings) {
        if (!out.empty())
            out += ' ';
        out += quoted(s);
    }
    return out;
}

AAAAGen::AAAAGen(WireReader &reader)
{
    // readBlob throws when fewer than 16 bytes remain, so the address is never partly filled.
    const std::string bytes = reader.readBlob(16);
    std::copy(bytes.begin(), bytes.end(), address.begin());
}

void AAAAGen::writeData(WireWriter &writer) const
{
    writer.writeBlob(std::string(address.begin(), address.end()));
}

std::string AAAAGen::toText() const
{
    return ipv6Text(address);
}

SRVGen::SRVGen(WireReader &reader)
    : priority(reader.read16())
    , weight(reader.read16())
    , port(reader.read16())
    , target(reader.readName())
{
}

void SRVGen::writeData(WireWriter &writer) const
{
    writer.write16(priority);
    writer.write16(weight);
    writer.write16(port);
    writer.writeName(target, true);
}

std::string SRVGen::toText() const
{
    return std::to_string(priority) + ' ' + std::to_string(weight) + ' ' + std::to_string(port) + ' '
        + target.toText();
}

NAPTRGen::NAPTRGen(WireReader &reader)
    : order(reader.read16())
    , preference(reader.read16())
    , flags(readCharString(reader))
    , services(readCharString(reader))
    , regexp(readCharString(reader))
    , replacement(reader.readName())
{
}

void NAPTRGen::writeData(WireWriter &writer) const
{
    writer.write16(order);
    writer.write16(preference);
    writer.writeString(flags);
    writer.writeString(services);
    writer.writeString(regexp);
    writer.writeName(replacement, true);
}

std::string NAPTRGen::toText() const
{
    return std::to_string(order) + ' ' + std::to_string(preference) + ' ' + quoted(flags) + ' ' + quoted(services)
        + ' ' + quoted(regexp) + ' ' + replacement.toText();
}

RRSIGGen::RRSIGGen(WireReader &reader)
    : typeCovered(reader.read16())
    , algorithm(reader.read8())
    , labels(reader.read8())
    , originalTtl(reader.read32())
    , expiration(reader.read32())
    , inception(reader.read32())
    , keyTag(reader.read16())
    , signer(reader.readName())
{
    // The signature is whatever remains up to dataEnd. It stays empty when the signer name ends
    // exactly there.
    if (reader.position() < reader.dataEnd())
        signature = reader.readBlob(static_cast<uint16_t>(reader.dataEnd() - reader.position()));
}

void RRSIGGen::writeData(WireWriter &writer) const
{
    writer.write16(typeCovered);
    writer.write8(algorithm);
    writer.write8(labels);
    writer.write32(originalTtl);
    writer.write32(expiration);
    writer.write32(inception);
    writer.write16(keyTag);
    writer.writeName(signer, true);
    writer.writeBlob(signature);
}

std::string RRSIGGen::toText() const
{
    return typeName(typeCovered) + ' ' + std::to_string(algorithm) + ' ' + std::to_string(labels) + ' '
        + std::to_string(originalTtl) + ' ' + std::to_string(expiration) + ' ' + std::to_string(inception) + ' '
        + std::to_string(keyTag) + ' ' + signer.toText();
}

void UnknownGen::writeData(WireWriter &writer) const
{
    writer.writeBlob(data);
}

// Writes the generic form "\# length hex", with two lower-case digits per byte. Bytes 0x01 0xAB
// give "\# 2 01ab", and empty data gives "\# 0".
std::string UnknownGen::toText() const
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\\# " + std::to_string(data.size());
    if (!data.empty()) {
        out += ' ';
        for (char ch : data) {
            const auto c = static_cast<unsigned char>(ch);
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}
