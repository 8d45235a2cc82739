#pragma once

#include <QByteArray>
#include <QString>

// Token text to bytes: every pair of characters read as one base-16 byte
// (upper or lower case). A trailing odd character is ignored and a pair that
// is not hexadecimal gives 0, so "0aFF1" gives 0A FF.
QByteArray hexToBytes(const QString &text);

// True when text is exactly 2 * bytes hexadecimal characters, so that
// hexToBytes() gives exactly that many meaningful bytes.
bool isHexOfLength(const QString &text, int bytes);
