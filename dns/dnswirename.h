#pragma once

#include "dns/dnswirelabel.h"

#include <deque>
#include <string>

// A DNS name as its labels, leftmost first. No labels is the root name.
class WireName
{
public:
    WireName() = default;

    // Dotted text to labels: "." is the root; every "." ends a label (so ".."
    // gives an empty label); a trailing "." adds nothing. No escapes.
    // Throws std::out_of_range "label too long".
    static WireName fromDotted(const std::string &text);
    // Labels each followed by "."; "." and "\" are escaped with "\", bytes
    // outside 0x21-0x7E as "\" and three decimal digits. Root is ".".
    std::string toText() const;

    void pushBack(const WireLabel &label) { m_labels.push_back(label); }
    void pushFront(const WireLabel &label) { m_labels.push_front(label); }
    void popFront() { m_labels.pop_front(); }
    void popBack() { m_labels.pop_back(); }
    void append(const WireName &tail);
    WireName operator+(const WireName &tail) const;

    std::size_t size() const { return m_labels.size(); }
    bool isRoot() const { return m_labels.empty(); }
    const WireLabel &label(std::size_t i) const { return m_labels.at(i); }
    const std::deque<WireLabel> &labels() const { return m_labels; }
    // Bytes of the uncompressed wire form: length bytes, labels, final 0.
    std::size_t wireSize() const;

    bool operator==(const WireName &other) const { return m_labels == other.m_labels; }
    bool operator!=(const WireName &other) const { return !(*this == other); }

private:
    std::deque<WireLabel> m_labels;
};
