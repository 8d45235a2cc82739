#pragma once

#include <cstdint>
#include <string>

// The TUN device specification: five fields joined by ':'.
//   component id : connection name : adapter address : network : netmask
// The first four fields end at the next ':'; the fifth is the rest of the text.
struct TapSpec {
    std::string componentId;
    std::string connectionName;
    uint8_t address[4] = {};
    uint8_t network[4] = {};
    uint8_t netmask[4] = {};

    static bool parse(const std::string &text, TapSpec &out);
    // Exactly four groups of 1 to 3 decimal digits, each at most 255.
    static bool parseDottedQuad(const std::string &text, uint8_t out[4]);
};
