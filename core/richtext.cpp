#include "core/richtext.h"

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <algorithm>

// How StyledText (Qt Quick's Text, textFormat StyledText) reads what this
// file writes, and why the output looks as it does:
// - In text, "<" always starts a tag, whatever follows it; "&" starts an
//   entity that runs to the next ";" or blank, and an entity it does not know
//   draws nothing. It knows "&lt;", "&gt;", "&amp;", "&quot;" and "&nbsp;"
//   ("&apos;" only in some versions). So every "<" and every "&" of the text
//   leaves as an entity, and every other reference the input holds is decoded
//   here first.
// - A NUL ends the text. Runs of blanks (U+00A0, U+3000 and the em and en
//   spaces among them) become one space; only the "&nbsp;" entity stays.
// - A tag with attributes that it does not read is a tag it does not know:
//   "<p align=...>" breaks no line, so a paragraph leaves as a bare "<p>".
// - Formats nest on one stack that any close pops, whatever it names; a
//   "<font>" without colour or size pushes nothing. So a close leaves only
//   with the open it belongs to.
// - Each list item is indented by the lists open around it: deep lists make
//   text that grows with the square of their depth.
// - An attribute value runs from a quote to the next quote of either kind and
//   is taken as it stands: no entity in it is decoded. So an address leaves
//   decoded, with the characters that would end or break it percent-encoded,
//   and it is checked in exactly that form.
// - The sanitiser reads the input once: it looks for the end of a tag only
//   where no earlier search has already failed from the same place, so that
//   hostile input (a "<" with no ">" after it, many times over) costs no more
//   than ordinary markup of its size.

namespace {

struct Tag
{
    QString name; // lower case
    bool closing = false;
    bool selfClosing = false; // written "<name ... />"
    QVector<QPair<QString, QString>> attributes; // names in lower case, values decoded
};

// Tags whose content is never text for the reader. (Void elements such as
// embed and img have no content and go alone, as any tag not kept does.)
const QSet<QString> &droppedWithContent()
{
    static const QSet<QString> tags{QStringLiteral("script"), QStringLiteral("style"), QStringLiteral("iframe"),
                                    QStringLiteral("object"), QStringLiteral("noscript"),
                                    QStringLiteral("template"), QStringLiteral("svg"), QStringLiteral("math"),
                                    QStringLiteral("title"), QStringLiteral("textarea")};
    return tags;
}

// The formatting StyledText understands, pictures left out.
const QSet<QString> &keptTags()
{
    static const QSet<QString> tags{QStringLiteral("b"), QStringLiteral("strong"), QStringLiteral("i"),
                                    QStringLiteral("u"), QStringLiteral("br"), QStringLiteral("p"),
                                    QStringLiteral("font"), QStringLiteral("h1"), QStringLiteral("h2"),
                                    QStringLiteral("h3"), QStringLiteral("h4"), QStringLiteral("h5"),
                                    QStringLiteral("h6"), QStringLiteral("a"), QStringLiteral("ol"),
                                    QStringLiteral("ul"), QStringLiteral("li"), QStringLiteral("pre")};
    return tags;
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Control characters other than tab and line breaks: no text of the backend
// means them, and StyledText stops drawing at a NUL.
bool isDroppedControl(char32_t code)
{
    if (code == '\t' || code == '\n' || code == '\r')
        return false;
    return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

// The named references decoded here: the five StyledText draws itself and
// the ones editors commonly write into Chinese and English notices. Any
// other name is left as text ("&Jerry;" shows as written).
struct NamedReference
{
    const char *name;
    char16_t code;
};

constexpr NamedReference namedReferences[] = {
    {"amp", u'&'},       {"lt", u'<'},        {"gt", u'>'},        {"quot", u'"'},      {"apos", u'\''},
    {"nbsp", 0x00a0},    {"copy", 0x00a9},    {"reg", 0x00ae},     {"trade", 0x2122},   {"hellip", 0x2026},
    {"mdash", 0x2014},   {"ndash", 0x2013},   {"lsquo", 0x2018},   {"rsquo", 0x2019},   {"ldquo", 0x201c},
    {"rdquo", 0x201d},   {"laquo", 0x00ab},   {"raquo", 0x00bb},   {"middot", 0x00b7},  {"bull", 0x2022},
    {"deg", 0x00b0},     {"plusmn", 0x00b1},  {"times", 0x00d7},   {"divide", 0x00f7},  {"yen", 0x00a5},
    {"euro", 0x20ac},    {"pound", 0x00a3},   {"cent", 0x00a2},    {"sect", 0x00a7},    {"para", 0x00b6},
    {"larr", 0x2190},    {"rarr", 0x2192},    {"uarr", 0x2191},    {"darr", 0x2193},    {"ensp", 0x2002},
    {"emsp", 0x2003},    {"thinsp", 0x2009},  {"zwj", 0x200d},     {"zwnj", 0x200c},
};

bool sameName(const QChar *name, int length, const char *known)
{
    int i = 0;
    for (; i < length && known[i] != '\0'; ++i) {
        if (name[i] != QLatin1Char(known[i]))
            return false;
    }
    return i == length && known[i] == '\0';
}

// A numeric reference from 128 to 159 names the character of windows-1252
// at that place, as browsers read it ("&#128;" is the euro sign); the five
// places that windows-1252 leaves empty stay the control characters they
// name, which browsers draw as nothing.
char32_t windows1252(char32_t code)
{
    static constexpr char16_t c1[32] = {
        0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
        0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178,
    };
    return code >= 0x80 && code <= 0x9f ? c1[code - 0x80] : code;
}

// The longest reference read, "&" and ";" included: enough for every name
// above and for "&#x10FFFF;" with a few leading zeros. The bound keeps the
// look-ahead of every "&" short.
constexpr int maxReferenceLength = 12;

// Reads the character reference that starts at text[at] ("&"). Returns its
// length (0 when there is none there) and sets *code to the character it
// stands for (U+FFFD for numbers that name no character).
int readReference(const QChar *text, int size, int at, char32_t *code)
{
    const int end = std::min(size, at + maxReferenceLength);
    int i = at + 1;
    if (i < end && text[i] == QLatin1Char('#')) {
        ++i;
        const bool hex = i < end && (text[i] == QLatin1Char('x') || text[i] == QLatin1Char('X'));
        if (hex)
            ++i;
        const int digitsStart = i;
        quint32 value = 0;
        for (; i < end; ++i) {
            const QChar c = text[i];
            int digit;
            if (isAsciiDigit(c))
                digit = c.unicode() - '0';
            else if (hex && c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                digit = c.unicode() - 'a' + 10;
            else if (hex && c >= QLatin1Char('A') && c <= QLatin1Char('F'))
                digit = c.unicode() - 'A' + 10;
            else
                break;
            // the length bound keeps this far below overflow
            value = value * (hex ? 16 : 10) + quint32(digit);
        }
        if (i == digitsStart || i >= end || text[i] != QLatin1Char(';'))
            return 0;
        if (value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            value = 0xfffd;
        *code = windows1252(value);
        return i + 1 - at;
    }
    const int nameStart = i;
    while (i < end && (isAsciiLetter(text[i]) || isAsciiDigit(text[i])))
        ++i;
    if (i == nameStart || i >= end || text[i] != QLatin1Char(';'))
        return 0;
    const int nameLength = i - nameStart;
    for (const NamedReference &reference : namedReferences) {
        if (sameName(text + nameStart, nameLength, reference.name)) {
            *code = reference.code;
            return i + 1 - at;
        }
    }
    return 0;
}

void appendCode(QString &out, char32_t code)
{
    if (QChar::requiresSurrogates(code)) {
        out += QChar(QChar::highSurrogate(code));
        out += QChar(QChar::lowSurrogate(code));
    } else {
        out += QChar(char16_t(code));
    }
}

// How many no-break spaces stand for a wide blank: StyledText folds every
// blank but the "&nbsp;" entity into one space, which would take the
// indent of a Chinese paragraph (two ideographic or em spaces) away. A
// no-break space is about a quarter of an em (0.26 in the window's font):
// four make an em, two an en. 0 for any other character.
int noBreakSpacesFor(char32_t code)
{
    switch (code) {
    case 0x00a0:
        return 1;
    case 0x2000: // en quad
    case 0x2002: // en space
    case 0x2007: // figure space
        return 2;
    case 0x2001: // em quad
    case 0x2003: // em space
    case 0x3000: // ideographic space
        return 4;
    default:
        return 0;
    }
}

// One character of text as StyledText must read it.
void appendTextChar(QString &out, char32_t code)
{
    if (const int spaces = noBreakSpacesFor(code)) {
        for (int n = 0; n < spaces; ++n)
            out += QLatin1String("&nbsp;");
        return;
    }
    switch (code) {
    case '<':
        out += QLatin1String("&lt;");
        return;
    case '>':
        out += QLatin1String("&gt;");
        return;
    case '&':
        out += QLatin1String("&amp;");
        return;
    default:
        break;
    }
    if (!isDroppedControl(code))
        appendCode(out, code);
}

// Text between tags, and the text of a tag that is not kept: its references
// decoded, and every character written so that StyledText draws it as it is
// (no "<" that starts a tag, no "&" that starts an entity it does not know).
void appendText(QString &out, const QStringRef &text)
{
    const QChar *chars = text.unicode();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = chars[i];
        if (c == QLatin1Char('&')) {
            char32_t code = 0;
            const int length = readReference(chars, size, i, &code);
            if (length > 0) {
                appendTextChar(out, code);
                i += length - 1;
                continue;
            }
        }
        appendTextChar(out, c.unicode());
    }
}

// An attribute value as the backend meant it: its references decoded once.
QString decodeAttribute(const QString &value)
{
    QString out;
    out.reserve(value.size());
    const QChar *chars = value.unicode();
    const int size = value.size();
    for (int i = 0; i < size; ++i) {
        char32_t code = 0;
        const int length = chars[i] == QLatin1Char('&') ? readReference(chars, size, i, &code) : 0;
        if (length == 0) {
            out += chars[i];
            continue;
        }
        appendCode(out, code);
        i += length - 1;
    }
    return out;
}

// An address as StyledText will hand it over: decoded, blanks at its ends
// removed (as HTML does), and the characters that end or break a value in
// StyledText ("'" and '"') or in HTML ("<", ">", blanks) percent-encoded.
// Empty when the result is not an address the window may open: control
// characters and other blanks inside stay and make isBrowsableUrl refuse it.
QString addressForWindow(const QString &decoded)
{
    QString address;
    const QString trimmed = decoded.trimmed();
    address.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        switch (c.unicode()) {
        case '"':
            address += QLatin1String("%22");
            break;
        case '\'':
            address += QLatin1String("%27");
            break;
        case '<':
            address += QLatin1String("%3C");
            break;
        case '>':
            address += QLatin1String("%3E");
            break;
        case ' ':
            address += QLatin1String("%20");
            break;
        default:
            address += c;
        }
    }
    return isBrowsableUrl(address) ? address : QString();
}

// Whether the character after a "<" can begin a tag, a comment or a
// declaration: as in HTML, an ASCII letter, "/", "!" or "?". Anything else
// makes the "<" text, and whatever follows it is read afresh: "<<img ...>"
// is a "<" and a picture, "<立即更新>" is text.
bool opensMarkup(QChar c)
{
    return isAsciiLetter(c) || c == QLatin1Char('/') || c == QLatin1Char('!') || c == QLatin1Char('?');
}

bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char(':');
}

// Parses the inside of "<...>" (without the brackets). False when it is not
// an element tag (a comment, a declaration, stray text).
bool parseTag(const QString &body, Tag *tag)
{
    int i = 0;
    const int n = body.size();
    if (i < n && body.at(i) == QLatin1Char('/')) {
        tag->closing = true;
        ++i;
    }
    const int nameStart = i;
    while (i < n && isNameChar(body.at(i)))
        ++i;
    if (i == nameStart || !isAsciiLetter(body.at(nameStart)))
        return false;
    tag->name = body.mid(nameStart, i - nameStart).toLower();
    while (i < n) {
        while (i < n && (body.at(i).isSpace() || body.at(i) == QLatin1Char('/'))) {
            // a "/" that ends the tag closes it (a "/" inside a value
            // without quotes is part of the value)
            tag->selfClosing = body.at(i) == QLatin1Char('/');
            ++i;
        }
        const int attrStart = i;
        while (i < n && !body.at(i).isSpace() && body.at(i) != QLatin1Char('=') && body.at(i) != QLatin1Char('/'))
            ++i;
        if (i == attrStart)
            break;
        tag->selfClosing = false;
        const QString name = body.mid(attrStart, i - attrStart).toLower();
        while (i < n && body.at(i).isSpace())
            ++i;
        QString value;
        if (i < n && body.at(i) == QLatin1Char('=')) {
            ++i;
            while (i < n && body.at(i).isSpace())
                ++i;
            if (i < n && (body.at(i) == QLatin1Char('"') || body.at(i) == QLatin1Char('\''))) {
                const QChar quote = body.at(i++);
                const int valueStart = i;
                while (i < n && body.at(i) != quote)
                    ++i;
                value = body.mid(valueStart, i - valueStart);
                if (i < n)
                    ++i;
            } else {
                const int valueStart = i;
                while (i < n && !body.at(i).isSpace())
                    ++i;
                value = body.mid(valueStart, i - valueStart);
            }
        }
        tag->attributes.append({name, decodeAttribute(value)});
    }
    return true;
}

// Finds the end of the tag that starts at a "<": the first ">" outside
// quotes. The search is a walk through three states (outside quotes, inside
// "...", inside '...') that depends only on where it is and in which state;
// so once a search has found no ">", every later search that reaches a
// place it passed, in the state it passed it in, finds none either. Those
// places are remembered, and no stretch of the input is walked twice by
// searches that fail: the whole text costs a few walks at most.
class TagEndFinder
{
public:
    explicit TagEndFinder(const QString &html) : m_html(html) {}

    // The index of the ">" that ends the tag opened at `open`; -1 when the
    // input ends first.
    int find(int open)
    {
        const int n = m_html.size();
        const QChar *chars = m_html.unicode();
        int state = Outside;
        int i = open + 1;
        for (; i < n; ++i) {
            if (failsFrom(i, state))
                break;
            if (state == Outside && chars[i] == QLatin1Char('>'))
                return i;
            state = next(state, chars[i]);
        }
        rememberFailure(open + 1, i);
        return -1;
    }

private:
    enum State { Outside = 0, InDouble = 1, InSingle = 2 };

    // The state after c: quotes open and close values outside of them.
    static int next(int state, QChar c)
    {
        if (state == Outside)
            return c == QLatin1Char('"') ? InDouble : c == QLatin1Char('\'') ? InSingle : Outside;
        if ((state == InDouble && c == QLatin1Char('"')) || (state == InSingle && c == QLatin1Char('\'')))
            return Outside;
        return state;
    }

    bool failsFrom(int at, int state) const
    {
        return !m_failed.isEmpty() && (m_failed.at(at) & (1 << state));
    }

    // Walks the failed search again from `from` to `stop` (where it ended or
    // met a known failure) and marks each place with the state it was in.
    void rememberFailure(int from, int stop)
    {
        if (m_failed.isEmpty())
            m_failed = QByteArray(m_html.size() + 1, '\0');
        const QChar *chars = m_html.unicode();
        int state = Outside;
        for (int i = from; i < stop; ++i) {
            m_failed[i] = char(m_failed.at(i) | (1 << state));
            state = next(state, chars[i]);
        }
    }

    const QString &m_html;
    // per place: bit n set when a search in state n found no ">" from there
    QByteArray m_failed;
};

// Where the content of a dropped element ends: just after its closing tag
// ("</name", blanks, ">", any case), or the end of the input.
int droppedContentEnd(const QString &html, int from, const QString &name)
{
    const QString closing = QLatin1String("</") + name;
    int at = from;
    while (true) {
        const int found = html.indexOf(closing, at, Qt::CaseInsensitive);
        if (found < 0)
            return html.size();
        int i = found + closing.size();
        while (i < html.size() && html.at(i).isSpace())
            ++i;
        if (i < html.size() && html.at(i) == QLatin1Char('>'))
            return i + 1;
        at = found + 2;
    }
}

// The address an anchor keeps, in the form StyledText will report it:
// its first href (as in HTML, where a second one counts for nothing) when
// that is an address the window may open; empty otherwise.
QString keptHref(const Tag &tag)
{
    for (const auto &attribute : tag.attributes) {
        if (attribute.first == QLatin1String("href"))
            return addressForWindow(attribute.second);
    }
    return QString();
}

// The attributes of a font tag that StyledText reads, each value checked
// against a pattern that leaves no room for quotes, "<", "&" or blanks;
// empty when none is left. As in HTML, an attribute named twice counts
// once: the first time.
QString fontAttributes(const Tag &tag)
{
    static const QRegularExpression colour(QStringLiteral("^(#[0-9A-Fa-f]{3}|#[0-9A-Fa-f]{6}|[A-Za-z]{1,20})$"));
    static const QRegularExpression size(QStringLiteral("^[+-]?[0-9]{1,2}$"));
    QString out;
    QSet<QString> seen;
    for (const auto &attribute : tag.attributes) {
        const QString &name = attribute.first;
        if (seen.contains(name))
            continue;
        seen.insert(name);
        const QString value = attribute.second.trimmed();
        if ((name == QLatin1String("color") && colour.match(value).hasMatch())
            || (name == QLatin1String("size") && size.match(value).hasMatch()))
            out += QStringLiteral(" %1=\"%2\"").arg(name, value);
    }
    return out;
}

// Kept tags that StyledText holds open until their close: formats (bold,
// italic, underline, headings, pre, font, links), which its close pops
// whatever it names, and lists.
bool isNesting(const QString &name)
{
    static const QSet<QString> tags{QStringLiteral("b"),  QStringLiteral("strong"), QStringLiteral("i"),
                                    QStringLiteral("u"),  QStringLiteral("pre"),    QStringLiteral("font"),
                                    QStringLiteral("a"),  QStringLiteral("ul"),     QStringLiteral("ol"),
                                    QStringLiteral("h1"), QStringLiteral("h2"),     QStringLiteral("h3"),
                                    QStringLiteral("h4"), QStringLiteral("h5"),     QStringLiteral("h6")};
    return tags.contains(name);
}

// The open tags of the text, by the name their close will carry, and how
// deep the written ones nest. An open that is not written (a font with no
// attribute left, a link refused, one past the depth bound) takes its close
// with it; a close that matches no open is not written either, so that no
// close ends a format it does not belong to (StyledText pops its top format
// on any close). Each open and close costs the same, however deep the text.
class OpenTags
{
public:
    // Records an open; whether it is written: when `wanted` and not deeper
    // than the bound.
    bool open(const QString &name, bool wanted)
    {
        const bool written = wanted && m_depth < richTextMaxNesting;
        m_open[matchName(name)].append(written);
        if (written)
            ++m_depth;
        return written;
    }

    // Takes the latest open of the same name; whether its close is written.
    bool close(const QString &name)
    {
        QVector<bool> &open = m_open[matchName(name)];
        if (open.isEmpty())
            return false;
        const bool written = open.takeLast();
        if (written)
            --m_depth;
        return written;
    }

private:
    // A heading's close ends any heading, as in HTML.
    static QString matchName(const QString &name)
    {
        return name.size() == 2 && name.at(0) == QLatin1Char('h') ? QStringLiteral("h") : name;
    }

    QHash<QString, QVector<bool>> m_open;
    int m_depth = 0;
};

} // namespace

bool isBrowsableUrl(const QUrl &url)
{
    if (!url.isValid() || url.isRelative())
        return false;
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool isBrowsableUrl(const QString &text)
{
    // Control characters and blanks inside an address are refused outright:
    // browsers strip some of them, which is how "java\tscript:" sneaks past.
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c.isSpace())
            return false;
    }
    return isBrowsableUrl(QUrl(text, QUrl::StrictMode));
}

QString richTextForWindow(const QString &html)
{
    QString out;
    out.reserve(html.size());
    OpenTags openTags;
    TagEndFinder tagEnds(html);
    int i = 0;
    const int n = html.size();
    while (i < n) {
        const int open = html.indexOf(QLatin1Char('<'), i);
        if (open < 0) {
            appendText(out, html.midRef(i));
            break;
        }
        appendText(out, html.midRef(i, open - i));
        if (open + 1 >= n || !opensMarkup(html.at(open + 1))) {
            out += QLatin1String("&lt;");
            i = open + 1;
            continue;
        }
        if (html.midRef(open, 4) == QLatin1String("<!--")) {
            const int close = html.indexOf(QLatin1String("-->"), open + 4);
            i = close < 0 ? n : close + 3;
            continue;
        }
        const int close = tagEnds.find(open);
        if (close < 0) {
            // A "<" that opens nothing is text.
            out += QLatin1String("&lt;");
            i = open + 1;
            continue;
        }
        Tag tag;
        const QString body = html.mid(open + 1, close - open - 1);
        i = close + 1;
        if (!parseTag(body, &tag)) {
            if (!body.isEmpty() && (body.at(0) == QLatin1Char('!') || body.at(0) == QLatin1Char('?')))
                continue; // declaration or processing instruction
            out += QLatin1String("&lt;");
            appendText(out, QStringRef(&body));
            out += QLatin1String("&gt;");
            continue;
        }
        if (droppedWithContent().contains(tag.name)) {
            // "<svg/>" has no content: only what waits for a close goes
            if (!tag.closing && !tag.selfClosing)
                i = droppedContentEnd(html, i, tag.name);
            continue;
        }
        QString name = tag.name;
        if (name == QLatin1String("em"))
            name = QStringLiteral("i");
        if (!keptTags().contains(name))
            continue;
        if (!isNesting(name)) {
            // br, li and p, without attributes: StyledText breaks the line
            // only before a bare "<p>"
            out += (tag.closing ? QLatin1String("</") : QLatin1String("<")) + name + QLatin1Char('>');
            continue;
        }
        if (tag.closing) {
            if (openTags.close(name))
                out += QLatin1String("</") + name + QLatin1Char('>');
            continue;
        }
        QString attributes;
        if (name == QLatin1String("a")) {
            // no entity in it: StyledText reads the value as it stands
            const QString href = keptHref(tag);
            if (!href.isEmpty())
                attributes = QLatin1String(" href=\"") + href + QLatin1Char('"');
        } else if (name == QLatin1String("font")) {
            attributes = fontAttributes(tag);
        }
        // a link without its address, or a font without an attribute, is
        // nothing to StyledText but its close would end the enclosing format
        const bool wanted = !attributes.isEmpty() || (name != QLatin1String("a") && name != QLatin1String("font"));
        if (openTags.open(name, wanted))
            out += QLatin1Char('<') + name + attributes + QLatin1Char('>');
    }
    return out;
}

QString plainTextForWindow(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 4);
    // StyledText draws one blank after anything but a blank or a line's
    // start (an entity counts as text): the other blanks of a run leave as
    // "&nbsp;". Line breaks would be blanks to it: they leave as "<br>".
    bool afterBlank = true;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator) {
            if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            out += QLatin1String("<br>");
            afterBlank = true;
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            out += afterBlank ? QLatin1String("&nbsp;") : QLatin1String(" ");
            afterBlank = true;
            continue;
        }
        char32_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, text.at(i + 1));
            ++i;
        }
        const int before = out.size();
        appendTextChar(out, code);
        if (out.size() > before) // control characters leave nothing
            afterBlank = false;
    }
    return out;
}
