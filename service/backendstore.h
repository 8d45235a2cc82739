#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class StringCipher;

// The backend's addresses as the node database keeps them: t_domain (the
// backend domains), t_ip row 1 (the last working base address), t_picurl
// row 1 (the picture URLs that carry fallback addresses) and t_dns (the
// DNS-over-TLS resolvers). Domains, address and picture URLs are stored
// enciphered under the node-database key; resolvers in plain text.
//
// Every call opens a connection of its own on the calling thread and
// closes it again.
class BackendStore
{
public:
    struct Rows
    {
        QMap<int, QString> domains; // t_domain id to host
        QString baseIp;
        QStringList dnsServers;
        QStringList picDomains;
    };

    explicit BackendStore(const QString &databasePath);

    // Everything at once; a table that cannot be read adds nothing.
    Rows load(StringCipher &cipher) const;

    // Stores a base configuration in one transaction: the base address
    // (unless empty), the picture URL (unless empty) and, when the list is
    // not empty, the domains in place of the old ones, numbered from 1. On
    // success *domainMap is the new id-to-host map (unchanged when no domain
    // was given). False, with nothing changed, when any statement fails.
    bool store(StringCipher &cipher, const QString &baseIp, const QString &pictureUrl, const QStringList &domains,
               QMap<int, QString> *domainMap) const;

private:
    QString m_path;
};
