// The sanitiser of the backend's rich text (richTextForWindow), on any
// input: what it writes is what StyledText reads safely and draws as the
// text that was meant. Outside the few tags it writes itself, no "<" and no
// "&" that does not begin an entity StyledText draws; no NUL or other
// control character but tab and line breaks; every link's address is one
// the window may open, with nothing in it that ends a value early. Tags
// that StyledText holds open (formats and lists) nest no deeper than
// richTextMaxNesting, and each close it pops belongs to an open before it.
// No line break is written that draws nothing: no <br> with only formats
// after it, no blank right after one (outside <pre>), no "</li>", no "</p>".
#include "core/richtext.h"

#include <QHash>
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

// No text needs deeper nesting than this; StyledText draws deep lists in
// time that grows with the square of their depth.
static_assert(richTextMaxNesting > 0 && richTextMaxNesting <= 32, "nesting bound");

// The name a close matches: any heading closes a heading.
QString family(const QString &name)
{
    return name.size() == 2 && name.at(0) == QLatin1Char('h') ? QStringLiteral("h") : name;
}

void check(const QString &out)
{
    // Captures: 1 a close's name, 2 a bare open's name, 3 a font's
    // attributes, 4 a link's address.
    static const QRegularExpression tag(QStringLiteral(
        "(?:</(b|strong|i|u|br|pre|h[1-6]|ol|ul|li|p|font|a)>"
        "|<(b|strong|i|u|br|pre|h[1-6]|ol|ul|li|p)>"
        "|<font((?: color=\"#?[0-9A-Za-z]{1,20}\"| size=\"[+-]?[0-9]{1,2}\")+)>"
        "|<a href=\"([^\"'<>\\s]*)\">)"));
    static const QRegularExpression entity(QStringLiteral("&(?:lt|gt|amp|quot|nbsp);"));
    static const QRegularExpression nesting(QStringLiteral("^(?:b|strong|i|u|pre|h[1-6]|ol|ul|font|a)$"));
    QHash<QString, int> open; // by family
    int depth = 0;
    int i = 0;
    bool afterBreak = false; // nothing but tags since the last <br>
    while (i < out.size()) {
        const QChar c = out.at(i);
        if (isDroppedControl(c))
            std::abort();
        if (afterBreak && open.value(QStringLiteral("pre")) == 0
            && (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')))
            std::abort(); // a blank at a line's start
        if (c == QLatin1Char('<')) {
            const QRegularExpressionMatch m =
                tag.match(out, i, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
            if (!m.hasMatch())
                std::abort();
            if (m.capturedLength(4) > 0 && !isBrowsableUrl(m.captured(4)))
                std::abort();
            if (m.capturedStart(4) >= 0 && m.capturedLength(4) == 0)
                std::abort(); // a link with no address
            const QString closed = m.captured(1);
            if (closed == QLatin1String("li") || closed == QLatin1String("p"))
                std::abort(); // draws nothing but a break StyledText adds of its own
            // a tag that breaks the line itself (a heading, a list...) may
            // follow breaks; formats and <p> may not end the text after one
            static const QRegularExpression format(QStringLiteral("^(?:b|strong|i|u|font|a|p)$"));
            const QString any = m.captured(1) + m.captured(2);
            if (any == QLatin1String("br"))
                afterBreak = true;
            else if (!any.isEmpty() && !format.match(any).hasMatch())
                afterBreak = false;
            const QString opened = m.capturedStart(3) >= 0 ? QStringLiteral("font")
                                   : m.capturedStart(4) >= 0 ? QStringLiteral("a")
                                                             : m.captured(2);
            if (nesting.match(opened).hasMatch()) {
                ++open[family(opened)];
                if (++depth > richTextMaxNesting)
                    std::abort();
            } else if (nesting.match(closed).hasMatch()) {
                int &count = open[family(closed)];
                if (count == 0)
                    std::abort(); // a close that pops a format not its own
                --count;
                --depth;
            }
            i = m.capturedEnd();
            continue;
        }
        if (c == QLatin1Char('&')) {
            const QRegularExpressionMatch m =
                entity.match(out, i, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
            if (!m.hasMatch())
                std::abort();
            afterBreak = false;
            i = m.capturedEnd();
            continue;
        }
        afterBreak = false;
        ++i;
    }
    if (afterBreak)
        std::abort(); // a break with nothing drawn after it
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    check(richTextForWindow(html));
    return 0;
}
