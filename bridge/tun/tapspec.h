#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The TUN device's description from the command line: five fields joined
// by ":" (component id, connection name, adapter address, network, netmask).
// The first four fields end at the next ":"; the fifth is the rest.
struct TapSpec {
    std::string componentId;
    std::string connectionName;     // the interface name
    uint32_t address = 0;           // network byte order
    uint32_t network = 0;
    uint32_t netmask = 0;

    static bool parse(std::string_view text, TapSpec &out);
};

// Four groups of 1 to 3 decimal digits joined by ".", each at most 255.
bool parseDottedQuad(std::string_view text, uint32_t &networkOrder);

// A Linux interface name: 1 to 15 bytes, no "/", no white space, not "."
// or "..".
bool isValidInterfaceName(std::string_view name);
