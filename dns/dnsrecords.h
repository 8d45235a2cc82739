/*
 * Declares the record data classes: an abstract RRGen with a static factory and type-name lookup,
 * one concrete class per supported type, and UnknownGen for raw bytes. Decoded fields are public
 * members, set either by a value constructor or by a constructor that reads them from a
 * WireReader. Each known class returns its kType from type(), and that constant is also the case
 * label read() switches on.
 */
#pragma once

#include "dns/dnswirename.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WireReader;
class WireWriter;

// Record data (RDATA) of one resource record. One class per supported type,
// UnknownGen for every other type (the OPT record among them).
class RRGen
{
public:
    // Writes only the data fields, with no length in front of them.
    virtual void writeData(WireWriter &writer) const = 0;
    // Presentation text of the data alone, without owner name, class, TTL or type.
    virtual std::string toText() const = 0;
    virtual uint16_t type() const = 0;
    virtual ~RRGen();

    // Reads the data of a record of this type and length at the reader's
    // position.
    static std::unique_ptr<RRGen> read(uint16_t type, WireReader &reader, uint16_t length);
    // Mnemonic of a type code, "?" when it has none here.
    static std::string typeName(uint16_t type);
};

class AGen : public RRGen
{
public:
    static constexpr uint16_t kType = 1;
    explicit AGen(uint32_t address) : address(address) {}
    explicit AGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return kType; }

    // Kept in host order; read32 and write32 do the byte-order conversion.
    uint32_t address; // host order
};

// NS, CNAME and PTR carry one name each.
class NameGen : public RRGen
{
public:
    // NameGen declares no type(), so only its subclasses can be created. They inherit both
    // constructors through using.
    explicit NameGen(WireName name) : name(std::move(name)) {}
    explicit NameGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;

    // Always written with compression allowed.
    WireName name;
};

class NSGen : public NameGen
{
public:
    static constexpr uint16_t kType = 2;
    using NameGen::NameGen;
    uint16_t type() const override { return kType; }
};

class CNAMEGen : public NameGen
{
public:
    static constexpr uint16_t kType = 5;
    using NameGen::NameGen;
    uint16_t type() const override { return kType; }
};

class PTRGen : public NameGen
{
public:
    static constexpr uint16_t kType = 12;
    using NameGen::NameGen;
    uint16_t type() const override { return kType; }
};

class SOAGen : public RRGen
{
public:
    static constexpr uint16_t kType = 6;
    // Leaves both names at the root and every counter at zero; callers then set the fields
    // directly.
    SOAGen() = default;
    explicit SOAGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return kType; }

    // The declaration order here is the read order of the reader constructor.
    WireName mname;
    WireName rname;
    uint32_t serial = 0;
    uint32_t refresh = 0;
    uint32_t retry = 0;
    uint32_t expire = 0;
    uint32_t minimum = 0;
};

class MXGen : public RRGen
{
public:
    static constexpr uint16_t kType = 15;
    MXGen(uint16_t preference, WireName exchange) : preference(preference), exchange(std::move(exchange)) {}
    explicit MXGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return kType; }

    // preference must stay declared before exchange, since the reader constructor fills them in
    // declaration order.
    uint16_t preference;
    WireName exchange;
};

class TXTGen : public RRGen
{
public:
    static constexpr uint16_t kType = 16;
    explicit TXTGen(std::vector<std::string> strings) : strings(std::move(strings)) {}
    explicit TXTGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return kType; }

    // Each string must be at most 255 bytes, or writeString throws std::runtime_error.
    std::vector<std::string> strings;
};

class AAAAGen : public RRGen
{
public:
    static constexpr uint16_t kType = 28;
    explicit AAAAGen(const std::array<uint8_t, 16> &address) : address(address) {}
    explicit AAAAGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return kType; }

    // Network byte order, as on the wire and as ipv6Text reads it.
    std::array<uint8_t, 16> address;
};

class SRVGen : public RRGen
{
public:
    static constexpr uint16_t kType = 33;
    SRVGen(uint16_t priority, uint16_t weight, uint16_t port, WireName target)
        : priority(priority), weight(weight), port(port), target(std::move(target)) {}
    explicit SRVGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return kType; }

    // Declaration order is the wire order the reader constructor relies on.
    uint16_t priority;
    uint16_t weight;
    uint16_t port;
    WireName target;
};

class NAPTRGen : public RRGen
{
public:
    static constexpr uint16_t kType = 35;
    NAPTRGen() = default;
    explicit NAPTRGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return kType; }

    uint16_t order = 0;
    uint16_t preference = 0;
    // Each of the three strings must be at most 255 bytes for writeData to succeed.
    std::string flags;
    std::string services;
    std::string regexp;
    WireName replacement;
};

class RRSIGGen : public RRGen
{
public:
    static constexpr uint16_t kType = 46;
    RRSIGGen() = default;
    explicit RRSIGGen(WireReader &reader);
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return kType; }

    // Read in this exact order by the reader constructor.
    uint16_t typeCovered = 0;
    uint8_t algorithm = 0;
    uint8_t labels = 0;
    uint32_t originalTtl = 0;
    uint32_t expiration = 0;
    uint32_t inception = 0;
    uint16_t keyTag = 0;
    WireName signer;
    // Raw signature bytes, written back unchanged after the signer name.
    std::string signature;
};

class UnknownGen : public RRGen
{
public:
    // Stores the type code it was read with, since this class has no kType.
    UnknownGen(uint16_t type, std::string data) : m_type(type), data(std::move(data)) {}
    void writeData(WireWriter &writer) const override;
    std::string toText() const override;
    uint16_t type() const override { return m_type; }

private:
    uint16_t m_type;

public:
    // Raw record data, written back and shown in hex unchanged.
    std::string data;
};
