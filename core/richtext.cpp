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
// - It breaks lines only at <br>, </p>, a paragraph's, heading's, list
//   item's or <pre>'s edges and the end of the outermost list, each by its
//   own rule (see Writer below), and draws a blank before a break as any
//   other: the sanitiser decides where lines break and what ends them.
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

// The formatting StyledText understands, pictures left out: each is held
// open until its close (formats, which any close pops, headings, pre and
// lists). Breaks, paragraphs and list items are written apart.
const QSet<QString> &keptTags()
{
    static const QSet<QString> tags{QStringLiteral("b"),  QStringLiteral("strong"), QStringLiteral("i"),
                                    QStringLiteral("u"),  QStringLiteral("font"),   QStringLiteral("h1"),
                                    QStringLiteral("h2"), QStringLiteral("h3"),     QStringLiteral("h4"),
                                    QStringLiteral("h5"), QStringLiteral("h6"),     QStringLiteral("a"),
                                    QStringLiteral("ol"), QStringLiteral("ul"),     QStringLiteral("pre")};
    return tags;
}

// The other elements that browsers draw as blocks (HTML's rendering: flow
// content, sections, lists, tables): a line break where one begins or ends
// after text. Cells (td, th) stand side by side in their row.
const QSet<QString> &blockElements()
{
    static const QSet<QString> tags{
        QStringLiteral("address"),  QStringLiteral("article"),    QStringLiteral("aside"),
        QStringLiteral("blockquote"), QStringLiteral("body"),     QStringLiteral("caption"),
        QStringLiteral("center"),   QStringLiteral("dd"),         QStringLiteral("details"),
        QStringLiteral("dialog"),   QStringLiteral("dir"),        QStringLiteral("div"),
        QStringLiteral("dl"),       QStringLiteral("dt"),         QStringLiteral("fieldset"),
        QStringLiteral("figcaption"), QStringLiteral("figure"),   QStringLiteral("footer"),
        QStringLiteral("form"),     QStringLiteral("header"),     QStringLiteral("hgroup"),
        QStringLiteral("hr"),       QStringLiteral("html"),       QStringLiteral("legend"),
        QStringLiteral("listing"),  QStringLiteral("main"),       QStringLiteral("menu"),
        QStringLiteral("nav"),      QStringLiteral("optgroup"),   QStringLiteral("option"),
        QStringLiteral("plaintext"), QStringLiteral("search"),    QStringLiteral("section"),
        QStringLiteral("summary"),  QStringLiteral("table"),      QStringLiteral("tbody"),
        QStringLiteral("tfoot"),    QStringLiteral("thead"),      QStringLiteral("tr"),
        QStringLiteral("xmp")};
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

// The named references of HTML 4 (the ones Qt's own HTML reader knows too)
// and "&apos;", with the values browsers give them. The old ones (the
// Latin-1 names of HTML 3.2 and the few upper-case spellings browsers keep)
// are read without their ";" as well, as browsers read them; any other name
// is left as text ("&Jerry;" shows as written).
struct NamedReference
{
    const char *name;
    char16_t code;
};

// Latin-1 from U+00A0 on, in the order of their characters: all of them
// are old names.
constexpr const char *latin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// The other old names.
constexpr NamedReference oldNames[] = {
    {"amp", u'&'}, {"lt", u'<'},  {"gt", u'>'},  {"quot", u'"'},    {"AMP", u'&'},
    {"LT", u'<'},  {"GT", u'>'},  {"QUOT", u'"'}, {"COPY", 0x00a9}, {"REG", 0x00ae},
};

// Read only with their ";".
constexpr NamedReference newerNames[] = {
    {"apos", u'\''},    {"OElig", 0x0152},    {"oelig", 0x0153},   {"Scaron", 0x0160},   {"scaron", 0x0161},
    {"Yuml", 0x0178},   {"fnof", 0x0192},     {"circ", 0x02c6},    {"tilde", 0x02dc},    {"Alpha", 0x0391},
    {"Beta", 0x0392},   {"Gamma", 0x0393},    {"Delta", 0x0394},   {"Epsilon", 0x0395},  {"Zeta", 0x0396},
    {"Eta", 0x0397},    {"Theta", 0x0398},    {"Iota", 0x0399},    {"Kappa", 0x039a},    {"Lambda", 0x039b},
    {"Mu", 0x039c},     {"Nu", 0x039d},       {"Xi", 0x039e},      {"Omicron", 0x039f},  {"Pi", 0x03a0},
    {"Rho", 0x03a1},    {"Sigma", 0x03a3},    {"Tau", 0x03a4},     {"Upsilon", 0x03a5},  {"Phi", 0x03a6},
    {"Chi", 0x03a7},    {"Psi", 0x03a8},      {"Omega", 0x03a9},   {"alpha", 0x03b1},    {"beta", 0x03b2},
    {"gamma", 0x03b3},  {"delta", 0x03b4},    {"epsilon", 0x03b5}, {"zeta", 0x03b6},     {"eta", 0x03b7},
    {"theta", 0x03b8},  {"iota", 0x03b9},     {"kappa", 0x03ba},   {"lambda", 0x03bb},   {"mu", 0x03bc},
    {"nu", 0x03bd},     {"xi", 0x03be},       {"omicron", 0x03bf}, {"pi", 0x03c0},       {"rho", 0x03c1},
    {"sigmaf", 0x03c2}, {"sigma", 0x03c3},    {"tau", 0x03c4},     {"upsilon", 0x03c5},  {"phi", 0x03c6},
    {"chi", 0x03c7},    {"psi", 0x03c8},      {"omega", 0x03c9},   {"thetasym", 0x03d1}, {"upsih", 0x03d2},
    {"piv", 0x03d6},    {"ensp", 0x2002},     {"emsp", 0x2003},    {"thinsp", 0x2009},   {"zwnj", 0x200c},
    {"zwj", 0x200d},    {"lrm", 0x200e},      {"rlm", 0x200f},     {"ndash", 0x2013},    {"mdash", 0x2014},
    {"lsquo", 0x2018},  {"rsquo", 0x2019},    {"sbquo", 0x201a},   {"ldquo", 0x201c},    {"rdquo", 0x201d},
    {"bdquo", 0x201e},  {"dagger", 0x2020},   {"Dagger", 0x2021},  {"bull", 0x2022},     {"hellip", 0x2026},
    {"permil", 0x2030}, {"prime", 0x2032},    {"Prime", 0x2033},   {"lsaquo", 0x2039},   {"rsaquo", 0x203a},
    {"oline", 0x203e},  {"frasl", 0x2044},    {"euro", 0x20ac},    {"image", 0x2111},    {"weierp", 0x2118},
    {"real", 0x211c},   {"trade", 0x2122},    {"alefsym", 0x2135}, {"larr", 0x2190},     {"uarr", 0x2191},
    {"rarr", 0x2192},   {"darr", 0x2193},     {"harr", 0x2194},    {"crarr", 0x21b5},    {"lArr", 0x21d0},
    {"uArr", 0x21d1},   {"rArr", 0x21d2},     {"dArr", 0x21d3},    {"hArr", 0x21d4},     {"forall", 0x2200},
    {"part", 0x2202},   {"exist", 0x2203},    {"empty", 0x2205},   {"nabla", 0x2207},    {"isin", 0x2208},
    {"notin", 0x2209},  {"ni", 0x220b},       {"prod", 0x220f},    {"sum", 0x2211},      {"minus", 0x2212},
    {"lowast", 0x2217}, {"radic", 0x221a},    {"prop", 0x221d},    {"infin", 0x221e},    {"ang", 0x2220},
    {"and", 0x2227},    {"or", 0x2228},       {"cap", 0x2229},     {"cup", 0x222a},      {"int", 0x222b},
    {"there4", 0x2234}, {"sim", 0x223c},      {"cong", 0x2245},    {"asymp", 0x2248},    {"ne", 0x2260},
    {"equiv", 0x2261},  {"le", 0x2264},       {"ge", 0x2265},      {"sub", 0x2282},      {"sup", 0x2283},
    {"nsub", 0x2284},   {"sube", 0x2286},     {"supe", 0x2287},    {"oplus", 0x2295},    {"otimes", 0x2297},
    {"perp", 0x22a5},   {"sdot", 0x22c5},     {"lceil", 0x2308},   {"rceil", 0x2309},    {"lfloor", 0x230a},
    {"rfloor", 0x230b}, {"lang", 0x27e8},     {"rang", 0x27e9},    {"loz", 0x25ca},      {"spades", 0x2660},
    {"clubs", 0x2663},  {"hearts", 0x2665},   {"diams", 0x2666},
};

struct KnownName
{
    char16_t code = 0;
    bool old = false; // read without its ";" too
};

const QHash<QByteArray, KnownName> &knownNames()
{
    static const QHash<QByteArray, KnownName> names = [] {
        QHash<QByteArray, KnownName> all;
        for (int i = 0; i < 96; ++i)
            all.insert(QByteArray(latin1Names[i]), {char16_t(0xa0 + i), true});
        for (const NamedReference &reference : oldNames)
            all.insert(QByteArray(reference.name), {reference.code, true});
        for (const NamedReference &reference : newerNames)
            all.insert(QByteArray(reference.name), {reference.code, false});
        return all;
    }();
    return names;
}

// The longest old name, and the longest of all.
constexpr int longestOldName = 6;
constexpr int longestName = 8;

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

// Reads the character reference that starts at text[at] ("&"), in text or
// in an attribute's value. Returns its length (0 when there is none there)
// and sets *code to the character it stands for (U+FFFD for numbers that
// name no character).
int readReference(const QChar *text, int size, int at, char32_t *code, bool inAttribute)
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
    const int nameLength = i - nameStart;
    if (nameLength == 0)
        return 0;
    const QHash<QByteArray, KnownName> &names = knownNames();
    if (i < end && text[i] == QLatin1Char(';') && nameLength <= longestName) {
        const auto found = names.constFind(QStringView(text + nameStart, nameLength).toLatin1());
        if (found != names.constEnd()) {
            *code = found->code;
            return i + 1 - at;
        }
    }
    // Without its ";": the longest old name the letters begin with. In an
    // attribute, one followed by "=", a letter or a digit is text (as the
    // "&copy" of "?a=1&copy=2" is).
    for (int length = std::min(nameLength, longestOldName); length > 0; --length) {
        const auto found = names.constFind(QStringView(text + nameStart, length).toLatin1());
        if (found == names.constEnd() || !found->old)
            continue;
        const int after = nameStart + length;
        if (inAttribute && after < size
            && (text[after] == QLatin1Char('=') || isAsciiLetter(text[after]) || isAsciiDigit(text[after])))
            return 0;
        *code = found->code;
        return after - at;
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

// An attribute value as the backend meant it: its references decoded once.
QString decodeAttribute(const QString &value)
{
    QString out;
    out.reserve(value.size());
    const QChar *chars = value.unicode();
    const int size = value.size();
    for (int i = 0; i < size; ++i) {
        char32_t code = 0;
        const int length = chars[i] == QLatin1Char('&') ? readReference(chars, size, i, &code, true) : 0;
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

// HTML's white space in markup (a carriage return counts as the line feed
// it stands for).
bool isMarkupSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\f')
           || c == QLatin1Char('\r');
}

QChar asciiLower(QChar c)
{
    return c >= QLatin1Char('A') && c <= QLatin1Char('Z') ? QChar(c.unicode() + ('a' - 'A')) : c;
}

// A tag read as HTML's tokenizer reads it, from the first letter of its
// name to its ">". A quote begins a value only right after "=" (blanks
// between them allowed); anywhere else it is a character of a name or of
// a value without quotes, which ends at a blank or ">". A ">" ends the tag
// anywhere but inside a quoted value.
enum TagState : quint8 {
    TagName,
    BeforeAttributeName,
    AttributeName,
    AfterAttributeName,
    BeforeAttributeValue,
    DoubleQuotedValue,
    SingleQuotedValue,
    UnquotedValue,
    AfterQuotedValue,
    SelfClosing,
    TagEnd, // the ">" was read
};

// What a character does to the tag being read.
enum class TagStep : quint8 {
    Nothing,
    NameChar,            // adds to the tag's name
    NewAttribute,        // begins an attribute whose name starts with the character
    AttributeNameChar,   // adds to the attribute's name
    ValueChar,           // adds to the attribute's value
};

TagState nextTagState(TagState state, QChar c, TagStep *step)
{
    *step = TagStep::Nothing;
    const bool space = isMarkupSpace(c);
    const bool gt = c == QLatin1Char('>');
    const bool slash = c == QLatin1Char('/');
    switch (state) {
    case TagName:
        if (space)
            return BeforeAttributeName;
        if (slash)
            return SelfClosing;
        if (gt)
            return TagEnd;
        *step = TagStep::NameChar;
        return TagName;
    case BeforeAttributeName:
    case AfterQuotedValue:
        if (space)
            return BeforeAttributeName;
        if (slash)
            return SelfClosing;
        if (gt)
            return TagEnd;
        *step = TagStep::NewAttribute;
        return AttributeName;
    case AttributeName:
    case AfterAttributeName:
        if (space)
            return AfterAttributeName;
        if (slash)
            return SelfClosing;
        if (gt)
            return TagEnd;
        if (c == QLatin1Char('='))
            return BeforeAttributeValue;
        *step = state == AttributeName ? TagStep::AttributeNameChar : TagStep::NewAttribute;
        return AttributeName;
    case BeforeAttributeValue:
        if (space)
            return BeforeAttributeValue;
        if (gt)
            return TagEnd;
        if (c == QLatin1Char('"'))
            return DoubleQuotedValue;
        if (c == QLatin1Char('\''))
            return SingleQuotedValue;
        *step = TagStep::ValueChar;
        return UnquotedValue;
    case DoubleQuotedValue:
        if (c == QLatin1Char('"'))
            return AfterQuotedValue;
        *step = TagStep::ValueChar;
        return DoubleQuotedValue;
    case SingleQuotedValue:
        if (c == QLatin1Char('\''))
            return AfterQuotedValue;
        *step = TagStep::ValueChar;
        return SingleQuotedValue;
    case UnquotedValue:
        if (space)
            return BeforeAttributeName;
        if (gt)
            return TagEnd;
        *step = TagStep::ValueChar;
        return UnquotedValue;
    case SelfClosing:
        if (gt)
            return TagEnd;
        return nextTagState(BeforeAttributeName, c, step);
    case TagEnd:
        break;
    }
    return TagEnd;
}

// Whether the "<" at `open` begins an element's tag (a letter, or "/" and a
// letter, after it), where the tokenizer's rules hold; anything else that
// opens markup ("<!", "<?", "</" and no letter) runs to the first ">".
bool opensElementTag(const QString &html, int open)
{
    const int n = html.size();
    if (open + 1 < n && isAsciiLetter(html.at(open + 1)))
        return true;
    return open + 2 < n && html.at(open + 1) == QLatin1Char('/') && isAsciiLetter(html.at(open + 2));
}

// Parses the inside of "<...>" (without the brackets), which the tokenizer
// ended at its ">". False when it is not an element tag (a comment, a
// declaration, stray text).
bool parseTag(const QString &body, Tag *tag)
{
    int i = 0;
    const int n = body.size();
    if (i < n && body.at(i) == QLatin1Char('/')) {
        tag->closing = true;
        ++i;
    }
    if (i >= n || !isAsciiLetter(body.at(i)))
        return false;
    TagState state = TagName;
    QString attributeName;
    QString value;
    bool inAttribute = false;
    const auto endAttribute = [&] {
        if (inAttribute)
            tag->attributes.append({attributeName, decodeAttribute(value)});
        inAttribute = false;
        attributeName.clear();
        value.clear();
    };
    for (; i < n; ++i) {
        const QChar c = body.at(i);
        TagStep step;
        state = nextTagState(state, c, &step);
        switch (step) {
        case TagStep::Nothing:
            break;
        case TagStep::NameChar:
            tag->name += asciiLower(c);
            break;
        case TagStep::NewAttribute:
            endAttribute();
            inAttribute = true;
            attributeName = asciiLower(c);
            break;
        case TagStep::AttributeNameChar:
            attributeName += asciiLower(c);
            break;
        case TagStep::ValueChar:
            value += c;
            break;
        }
    }
    endAttribute();
    tag->selfClosing = state == SelfClosing;
    return true;
}

// Finds the end of the tag that starts at a "<". The search is a walk
// through the tokenizer's states that depends only on where it is and in
// which state; so once a search has found no ">", every later search that
// reaches a place it passed, in the state it passed it in, finds none
// either. Those places are remembered, and no stretch of the input is
// walked twice by searches that fail: the whole text costs a few walks at
// most. Markup that is no element's tag ends at the first ">" after it.
class TagEndFinder
{
public:
    explicit TagEndFinder(const QString &html) : m_html(html) {}

    // The index of the ">" that ends the tag opened at `open`; -1 when the
    // input ends first.
    int find(int open)
    {
        if (!opensElementTag(m_html, open))
            return nextGreaterThan(open + 1);
        const int n = m_html.size();
        const QChar *chars = m_html.unicode();
        const int start = m_html.at(open + 1) == QLatin1Char('/') ? open + 2 : open + 1;
        TagState state = TagName;
        int i = start;
        for (; i < n; ++i) {
            if (failsFrom(i, state))
                break;
            TagStep step;
            const TagState next = nextTagState(state, chars[i], &step);
            if (next == TagEnd)
                return i;
            state = next;
        }
        rememberFailure(start, i);
        return -1;
    }

private:
    int nextGreaterThan(int from)
    {
        if (m_noGreaterThanFrom >= 0 && from >= m_noGreaterThanFrom)
            return -1;
        if (m_greaterThan >= from && from >= m_greaterThanSearchedFrom)
            return m_greaterThan;
        m_greaterThanSearchedFrom = from;
        m_greaterThan = m_html.indexOf(QLatin1Char('>'), from);
        if (m_greaterThan < 0)
            m_noGreaterThanFrom = from;
        return m_greaterThan;
    }

    bool failsFrom(int at, TagState state) const
    {
        return !m_failed.isEmpty() && (m_failed.at(at) & (1u << state));
    }

    // Walks the failed search again from `from` to `stop` (where it ended or
    // met a known failure) and marks each place with the state it was in.
    void rememberFailure(int from, int stop)
    {
        if (m_failed.isEmpty())
            m_failed = QVector<quint16>(m_html.size() + 1, 0);
        const QChar *chars = m_html.unicode();
        TagState state = TagName;
        for (int i = from; i < stop; ++i) {
            m_failed[i] = quint16(m_failed.at(i) | (1u << state));
            TagStep step;
            state = nextTagState(state, chars[i], &step);
        }
    }

    const QString &m_html;
    // per place: bit n set when a search in state n found no ">" from there
    QVector<quint16> m_failed;
    int m_greaterThan = -1;
    int m_greaterThanSearchedFrom = 0;
    int m_noGreaterThanFrom = -1;
};

// Whether the text of a line that a browser draws would be there at all:
// HTML's white space (blanks, tabs, line breaks) is no text, and runs of it
// draw as one blank between words.
bool isHtmlSpace(char32_t code)
{
    return code == ' ' || code == '\t' || code == '\n' || code == '\r' || code == '\f';
}

// What richTextForWindow writes, and where StyledText breaks its lines.
// A browser starts a new line where a block (a div, a paragraph, a table's
// row...) begins or ends and the line before it holds something, and at
// every <br>; a line that would hold nothing is not drawn, and blanks at a
// line's start or end are not drawn either. StyledText breaks at <br> and
// </p> always; at <p>, <li>, <pre> and a heading's open only when it has
// not just broken the line itself (after </p>, a heading's close, </pre>);
// at a heading's close and </pre> always; at the close of the outermost
// list always. Any close but those makes it forget that it has just broken
// the line, and so does any text. So the breaks that a browser would draw
// are held back until text follows, and then written as <br>, or left to
// the tag that follows when that tag breaks the line itself: every line
// break StyledText draws is one a browser draws, save the one a heading,
// <pre>, a list or its item draws when it follows right after another
// that broke the line (the place where a browser leaves a margin).
class Writer
{
public:
    QString out;

    // Text between tags, and the text of a tag that is not kept: its
    // references decoded, and every character written so that StyledText
    // draws it as it is (no "<" that starts a tag, no "&" that starts an
    // entity it does not know).
    void text(const QStringRef &text)
    {
        const QChar *chars = text.unicode();
        const int size = text.size();
        for (int i = 0; i < size; ++i) {
            const QChar c = chars[i];
            if (c == QLatin1Char('&')) {
                char32_t code = 0;
                const int length = readReference(chars, size, i, &code, false);
                if (length > 0) {
                    character(code);
                    i += length - 1;
                    continue;
                }
            }
            character(c.unicode());
        }
    }

    void character(char32_t code)
    {
        const bool afterPreOpen = m_afterPreOpen;
        m_afterPreOpen = false;
        const bool afterReturn = m_afterReturn;
        m_afterReturn = false;
        if (isHtmlSpace(code)) {
            if (m_pre == 0) {
                // kept as written between words, dropped at a line's ends
                if (m_line) {
                    m_held += code == '\f' ? QChar(u' ') : QChar(char16_t(code));
                    m_blankHeld = true;
                }
                return;
            }
            if (code == '\r' || code == '\n') {
                // the line break right after <pre> is not drawn; "\r\n"
                // is one break
                m_afterReturn = code == '\r';
                if ((code == '\n' && afterReturn) || afterPreOpen)
                    return;
                lineBreak();
                return;
            }
            // a form feed in <pre> is a blank like any other
            code = ' ';
        } else if (isDroppedControl(code)) {
            return;
        }
        writeLineStart();
        out += m_held;
        clearHeld();
        appendTextChar(out, code);
        m_line = true;
        m_newLine = false;
    }

    // A block begins or ends: the line ends if it holds anything.
    void blockEdge()
    {
        if (m_line)
            ++m_breaks;
        m_line = false;
        dropBlanks();
    }

    // <br>: the line ends, whatever it holds.
    void lineBreak()
    {
        ++m_breaks;
        m_line = false;
        dropBlanks();
    }

    // Table cells stand side by side: a blank between their texts.
    void cellEdge()
    {
        if (m_line && !m_blankHeld) {
            m_held += QLatin1Char(' ');
            m_blankHeld = true;
        }
    }

    // A paragraph's open: it only breaks the line. Where StyledText would
    // draw no break for it, it is written as it stands; otherwise it stands
    // for one of the breaks owed before the text that follows, if any.
    void paragraph()
    {
        blockEdge();
        if (m_newLine)
            out += QLatin1String("<p>");
        else
            m_paragraph = true;
    }

    // A list item's open. Outside a list it draws no mark and is a
    // paragraph.
    void listItem()
    {
        if (m_lists == 0) {
            paragraph();
            return;
        }
        blockEdge();
        writeBreaking(QStringLiteral("<li>"), m_newLine ? 0 : 1);
    }

    // A kept tag that StyledText holds open (a format, a heading, <pre>, a
    // list), as written.
    void open(const QString &name, const QString &tag)
    {
        if (isBlock(name)) {
            blockEdge();
            if (name == QLatin1String("ul") || name == QLatin1String("ol")) {
                ++m_lists;
                out += tag;
                return;
            }
            writeBreaking(tag, m_newLine ? 0 : 1);
            if (name == QLatin1String("pre")) {
                ++m_pre;
                m_afterPreOpen = true;
            }
            return;
        }
        writeFormat(tag);
    }

    void close(const QString &name)
    {
        const QString tag = QLatin1String("</") + name + QLatin1Char('>');
        if (isBlock(name)) {
            blockEdge();
            if (name == QLatin1String("ul") || name == QLatin1String("ol")) {
                if (--m_lists == 0) {
                    writeBreaking(tag, 1);
                } else {
                    out += tag;
                }
                m_newLine = false;
                return;
            }
            writeBreaking(tag, 1);
            m_newLine = true;
            if (name == QLatin1String("pre"))
                --m_pre;
            return;
        }
        writeFormat(tag);
        m_newLine = false;
    }

    // What is written, once the input ends: the breaks and blanks owed at
    // the end are not drawn.
    QString finish()
    {
        dropBlanks();
        return out;
    }

    // Block elements without a tag of their own in what is written.
    void closedUnwritten(const QString &name)
    {
        if (isBlock(name))
            blockEdge();
    }

private:
    static bool isBlock(const QString &name)
    {
        return name == QLatin1String("ul") || name == QLatin1String("ol") || name == QLatin1String("pre")
               || (name.size() == 2 && name.at(0) == QLatin1Char('h'));
    }

    // The breaks owed before what follows, less the `draws` that StyledText
    // draws for the tag about to be written.
    void writeBreaks(int draws)
    {
        for (int i = draws; i < m_breaks; ++i)
            out += QLatin1String("<br>");
        m_breaks = 0;
        m_paragraph = false;
    }

    // Before text: the breaks owed, the last one as the paragraph's open
    // that began the line, if there is one.
    void writeLineStart()
    {
        if (m_paragraph && m_breaks > 0 && !m_newLine) {
            writeBreaks(1);
            out += QLatin1String("<p>");
            return;
        }
        writeBreaks(0);
    }

    // A tag after which StyledText goes on on a new line: one that draws
    // `draws` line breaks.
    void writeBreaking(const QString &tag, int draws)
    {
        dropBlanks();
        writeBreaks(draws);
        out += tag;
        m_line = false;
    }

    // A format's open or close. After a blank it waits with the blank: the
    // blank is drawn only if text follows on the line.
    void writeFormat(const QString &tag)
    {
        if (!m_blankHeld) {
            out += tag;
            return;
        }
        m_held += tag;
        m_heldTags += tag;
    }

    // The line ends: the blanks held are not drawn, the tags held with them
    // are written.
    void dropBlanks()
    {
        out += m_heldTags;
        clearHeld();
    }

    void clearHeld()
    {
        m_held.clear();
        m_heldTags.clear();
        m_blankHeld = false;
    }

    bool m_line = false;     // the line holds something drawn
    int m_breaks = 0;        // line breaks owed before the next thing drawn
    // white space since the last thing drawn on the line, with the format
    // tags that came after it, and those tags alone
    QString m_held;
    QString m_heldTags;
    bool m_blankHeld = false;
    bool m_newLine = true;   // StyledText has just broken the line itself
    bool m_paragraph = false; // a paragraph begins with the next text
    int m_lists = 0;         // written lists open
    int m_pre = 0;           // written <pre> open
    bool m_afterPreOpen = false;
    bool m_afterReturn = false;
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
    Writer out;
    out.out.reserve(html.size());
    OpenTags openTags;
    TagEndFinder tagEnds(html);
    int i = 0;
    const int n = html.size();
    while (i < n) {
        const int open = html.indexOf(QLatin1Char('<'), i);
        if (open < 0) {
            out.text(html.midRef(i));
            break;
        }
        out.text(html.midRef(i, open - i));
        if (open + 1 >= n || !opensMarkup(html.at(open + 1))) {
            out.character('<');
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
            out.character('<');
            i = open + 1;
            continue;
        }
        Tag tag;
        const QString body = html.mid(open + 1, close - open - 1);
        i = close + 1;
        if (!parseTag(body, &tag)) {
            if (!body.isEmpty() && (body.at(0) == QLatin1Char('!') || body.at(0) == QLatin1Char('?')))
                continue; // declaration or processing instruction
            out.character('<');
            out.text(QStringRef(&body));
            out.character('>');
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
        // "</br>" breaks the line as "<br>" does
        if (name == QLatin1String("br")) {
            out.lineBreak();
            continue;
        }
        if (name == QLatin1String("p") || name == QLatin1String("li")) {
            // written bare, if at all: StyledText breaks the line only at a
            // bare "<p>", and "</li>" draws nothing
            if (tag.closing)
                out.blockEdge();
            else if (name == QLatin1String("p"))
                out.paragraph();
            else
                out.listItem();
            continue;
        }
        if (blockElements().contains(name)) {
            out.blockEdge();
            continue;
        }
        if (name == QLatin1String("td") || name == QLatin1String("th")) {
            if (!tag.closing)
                out.cellEdge();
            continue;
        }
        if (!keptTags().contains(name))
            continue;
        if (tag.closing) {
            if (openTags.close(name))
                out.close(name);
            else
                out.closedUnwritten(name);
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
            out.open(name, QLatin1Char('<') + name + attributes + QLatin1Char('>'));
        else
            out.closedUnwritten(name);
    }
    return out.finish();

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
