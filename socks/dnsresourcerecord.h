#pragma once

#include "socks/dnsquestion.h"
#include "socks/hostaddressmetatype.h"

#include <QPair>
#include <QString>
#include <QVariant>

// Preference and exchange of an MX record. Qt knows QPair of two known types
// as a meta-type already; the name is registered as an alias.
typedef QPair<quint16, QString> Preference_Domain;

// A resource record: the question fields plus TTL and the decoded RDATA.
// Data by type: A (1) a QHostAddress; CNAME (5) and PTR (12) the target name
// as QString (dotted, with the trailing dot); MX (15) a Preference_Domain;
// any other type an invalid QVariant.
class DnsResourceRecord : public DnsQuestion
{
public:
    enum Type : quint16 { A = 1, CNAME = 5, PTR = 12, MX = 15 };

    DnsResourceRecord() = default;
    DnsResourceRecord(const QString &name, quint16 type, quint16 dnsClass, quint32 ttl = 0,
                      const QVariant &data = {});
    DnsResourceRecord(const DnsResourceRecord &) = default;
    DnsResourceRecord &operator=(const DnsResourceRecord &) = default;
    ~DnsResourceRecord() override = default;

    void clear() override;
    // Wire form of the whole record (no compression); RDATA is written from
    // the data for the types above and is empty for every other type.
    QByteArray toByteArray() const override;

    quint32 ttl() const { return m_ttl; }
    void setTtl(quint32 ttl) { m_ttl = ttl; }
    QVariant data() const { return m_data; }
    void setData(const QVariant &data) { m_data = data; }

    // Registers "QHostAddress" and "Preference_Domain" with the meta-type
    // system; safe to call any number of times.
    static void registerMetaTypes();

private:
    quint32 m_ttl = 0;
    QVariant m_data;
};
