/*
 * Splits the specification at its first four colons and reads the last three fields as IPv4 dotted
 * quads.
 */
#include "bridge/tapspec.h"

bool TapSpec::parseDottedQuad(const std::string &text, uint8_t out[4])
{
    size_t pos = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        unsigned value = 0;
        size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // A fourth digit fails at once, so "0001" is rejected; three digits such as "256" fail
            // the range check below.
            if (++digits > 3)
                return false;
            value = value * 10 + unsigned(text[pos] - '0');
            ++pos;
        }
        if (digits == 0 || value > 255)
            return false;
        out[group] = uint8_t(value);
    }
    return pos == text.size();
}

bool TapSpec::parse(const std::string &text, TapSpec &out)
{
    std::string fields[5];
    size_t start = 0;
    // Only four colons split; a fifth colon stays in fields[4] and makes the netmask fail.
    for (int i = 0; i < 4; ++i) {
        const size_t colon = text.find(':', start);
        if (colon == std::string::npos)
            return false;
        fields[i] = text.substr(start, colon - start);
        start = colon + 1;
    }
    fields[4] = text.substr(start);
    // Written before the quads are checked, so out may be partly filled when parse returns false.
    out.componentId = fields[0];
    out.connectionName = fields[1];
    return parseDottedQuad(fields[2], out.address) && parseDottedQuad(fields[3], out.network)
        && parseDottedQuad(fields[4], out.netmask);
}
