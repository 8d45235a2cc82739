// The sanitiser of the backend's rich text (richTextForWindow), on any
// input: what it writes is what StyledText reads safely and draws as the
// text that was meant. Outside the few tags it writes itself, no "<" and no
// "&" that does not begin an entity StyledText draws; no NUL or other
// control character but tab and line breaks; every link's address is one
// the window may open, with nothing in it that ends a value early.
#include "core/richtext.h"

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

bool isDroppedControl(QChar c)
{
    const char16_t u = c.unicode();
    if (u == '\t' || u == '\n' || u == '\r')
        return false;
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

void check(const QString &out)
{
    static const QRegularExpression tag(QStringLiteral(
        "(?:</?(?:b|strong|i|u|br|pre|h[1-6]|ol|ul|li|p|font|a)>"
        "|<p align=\"(?i:left|right|center|justify)\">"
        "|<font(?: color=\"#?[0-9A-Za-z]{1,20}\"| size=\"[+-]?[0-9]{1,2}\")+>"
        "|<a href=\"([^\"'<>\\s]*)\">)"));
    static const QRegularExpression entity(QStringLiteral("&(?:lt|gt|amp|quot|nbsp);"));
    int i = 0;
    while (i < out.size()) {
        const QChar c = out.at(i);
        if (isDroppedControl(c))
            std::abort();
        if (c == QLatin1Char('<')) {
            const QRegularExpressionMatch m =
                tag.match(out, i, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
            if (!m.hasMatch())
                std::abort();
            if (m.capturedLength(1) > 0 && !isBrowsableUrl(m.captured(1)))
                std::abort();
            if (m.capturedStart(1) >= 0 && m.capturedLength(1) == 0)
                std::abort(); // a link with no address
            i = m.capturedEnd();
            continue;
        }
        if (c == QLatin1Char('&')) {
            const QRegularExpressionMatch m =
                entity.match(out, i, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
            if (!m.hasMatch())
                std::abort();
            i = m.capturedEnd();
            continue;
        }
        ++i;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    check(richTextForWindow(html));
    return 0;
}
