#pragma once

#include "dns/dnswirelabel.h"

#include <cstdint>
#include <map>
#include <memory>

// One node of a writer's compression tree. The tree is rooted at the DNS
// root; the path from the root down to a node spells a name from its last
// label to its first, and offset is where that name was first written
// (0 = never written).
struct CompressionNode
{
    WireLabel label;
    std::map<WireLabel, std::unique_ptr<CompressionNode>> children;
    uint16_t offset = 0;
};
