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
// other control characters dropped), and a link's address as StyledText
// will report it (decoded, quotes and blanks percent-encoded) and exactly as
// isBrowsableUrl checked it. Linear in the input's length, whatever it is.
QString richTextForWindow(const QString &html);

// An address the window may hand to the system's browser: absolute http or
// https with a host. Everything else (javascript:, file:, data:, relative
// addresses) is refused.
bool isBrowsableUrl(const QUrl &url);
bool isBrowsableUrl(const QString &text);
