#pragma once

#include <QByteArray>
#include <QString>

// Node hashes as the backend makes them, made by the openssl program
// (independently of the client's own cipher): AES-128-CBC with PKCS#7
// padding under a key and an initialisation vector of 16 ASCII characters
// each, in Base64. Hashes already made are remembered per plaintext.
namespace NodeHashes {

// The settings lines that give the client the key and vector below.
QByteArray settings();
QByteArray key();
QByteArray iv();

// The hash of `plain` under key() and iv(); empty when openssl failed.
QString make(const QByteArray &plain);
// The same under another key (a hash the client cannot open).
QString makeWith(const QByteArray &plain, const QByteArray &key, const QByteArray &iv);

} // namespace NodeHashes
