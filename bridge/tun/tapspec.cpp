/*
 * Turns the TUN device's command-line description into a TapSpec. The text is cut at its first
 * four colons, the second field must pass isValidInterfaceName, and the last three must each pass
 * parseDottedQuad, which stores its result in network byte order. Everything is parsed into a
 * local TapSpec first, and out is assigned only once every check has passed, so a failed parse
 * leaves out untouched.
 */
#include "bridge/tun/tapspec.h"

#include <arpa/inet.h>

bool parseDottedQuad(std::string_view text, uint32_t &networkOrder)
{
    uint8_t bytes[4];
    size_t pos = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        unsigned value = 0;
        size_t digits = 0;
        // Capping at four digits keeps value small on a long digit run, and lets the check below
        // reject a fourth digit: "1234" reads 4 digits and fails.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + unsigned(text[pos] - '0');
            ++pos;
            ++digits;
        }
        // "0" passes. A leading zero is read as decimal, so "010" gives 10.
        if (digits < 1 || digits > 3 || value > 255)
            return false;
        bytes[group] = uint8_t(value);
    }
    if (pos != text.size())
        return false;
    networkOrder = htonl(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]);
    return true;
}

bool isValidInterfaceName(std::string_view name)
{
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Casting to unsigned keeps high bytes from counting as negative, so only space, control
        // bytes and DEL fall under these limits.
        if (c == '/' || c == ':' || u <= 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

bool TapSpec::parse(std::string_view text, TapSpec &out)
{
    std::string_view fields[5];
    for (int i = 0; i < 4; ++i) {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return false;
        fields[i] = text.substr(0, colon);
        // Colons after the fourth one stay in the fifth field, which parseDottedQuad then rejects.
        text.remove_prefix(colon + 1);
    }
    fields[4] = text;
    TapSpec spec;
    spec.componentId = std::string(fields[0]);
    spec.connectionName = std::string(fields[1]);
    if (!isValidInterfaceName(spec.connectionName))
        return false;
    if (!parseDottedQuad(fields[2], spec.address) || !parseDottedQuad(fields[3], spec.network)
        || !parseDottedQuad(fields[4], spec.netmask))
        return false;
    out = spec;
    return true;
}
