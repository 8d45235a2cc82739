/*
 * Builds names from dotted text, renders them as escaped text, joins them and measures their
 * uncompressed wire size. Labels are kept leftmost first throughout.
 */
#include "dns/dnswirename.h"

WireName WireName::fromDotted(const std::string &text)
{
    WireName name;
    // Checked first because the loop would otherwise push one empty label for a lone ".".
    if (text == ".")
        return name;
    std::string current;
    for (char c : text) {
        if (c == '.') {
            name.pushBack(WireLabel(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // A trailing "." leaves current empty, so nothing more is added. An empty text also yields the
    // root.
    if (!current.empty())
        name.pushBack(WireLabel(current));
    return name;
}

std::string WireName::toText() const
{
    if (m_labels.empty())
        return ".";
    std::string out;
    for (const WireLabel &label : m_labels) {
        for (char ch : label.bytes()) {
            const auto c = static_cast<unsigned char>(ch);
            // Control bytes, space and bytes above 0x7E print as three decimal digits, so 0x20
            // gives "\032".
            if (c < 0x21 || c > 0x7E) {
                out.push_back('\\');
                out.push_back(static_cast<char>('0' + c / 100));
                out.push_back(static_cast<char>('0' + c / 10 % 10));
                out.push_back(static_cast<char>('0' + c % 10));
            } else if (c == '.' || c == '\\') {
                out.push_back('\\');
                out.push_back(ch);
            } else {
                out.push_back(ch);
            }
        }
        out.push_back('.');
    }
    return out;
}

void WireName::append(const WireName &tail)
{
    m_labels.insert(m_labels.end(), tail.m_labels.begin(), tail.m_labels.end());
}

WireName WireName::operator+(const WireName &tail) const
{
    WireName result = *this;
    result.append(tail);
    return result;
}

std::size_t WireName::wireSize() const
{
    std::size_t n = 1;
    for (const WireLabel &label : m_labels)
        n += 1 + label.size();
    return n;
}
