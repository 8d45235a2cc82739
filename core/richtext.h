#pragma once

#include <QString>
#include <QUrl>

// Rich text that comes from the backend (announcements, help pages, terms,
// ticket replies) is untrusted. The window shows it as Qt's StyledText, which
// would load pictures from any address, file: included, and follow any link.
// richTextForWindow keeps only the formatting tags StyledText knows, links
// only to http and https addresses, and drops pictures, scripts, styles,
// event handlers and everything else; the text itself is kept, written so
// that StyledText draws exactly it ("<", ">" and "&" as entities, NUL and
// other control characters dropped) and broken into the lines a browser
// would draw (blocks and breaks as HTML's rendering has them, no line that
// holds nothing), and a link's address as StyledText will report it
// (decoded, quotes and blanks percent-encoded) and exactly as
// isBrowsableUrl checked it. Linear in the input's length, whatever it is,
// and so is what it writes: StyledText indents each list item by the lists
// open around it, so its tags nest no deeper than richTextMaxNesting
// (deeper opens go with their closes).
QString richTextForWindow(const QString &html);

// How deep the tags that richTextForWindow writes nest at most (formats and
// lists together): far more than any notice needs, little enough for
// StyledText to draw any text in about the time of ordinary markup.
constexpr int richTextMaxNesting = 16;

// Text that a person typed (a ticket message), written so that StyledText
// draws it as typed: no markup, every character shown, line breaks and
// runs of blanks kept.
QString plainTextForWindow(const QString &text);

// An address the window may hand to the system's browser: absolute http or
// https with a host. Everything else (javascript:, file:, data:, relative
// addresses) is refused.
bool isBrowsableUrl(const QUrl &url);
bool isBrowsableUrl(const QString &text);
