#pragma once

#include <QJsonArray>
#include <QString>

// The node database as Debian's sqlite3 program sees it: tests write their
// fixtures and read results back without the product's database code.
namespace SqliteShell {

// Runs SQL text (any number of statements); false with sqlite3's message.
bool exec(const QString &file, const QString &sql, QString *error = nullptr);
// The rows of a query, one JSON object per row (column name -> value).
QJsonArray rows(const QString &file, const QString &query);
// A text as an SQL literal.
QString quote(const QString &text);

} // namespace SqliteShell
