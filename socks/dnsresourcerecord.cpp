/*
 * Writes a resource record as its question fields, a four-byte TTL, a two-byte RDATA length and
 * RDATA built from the QVariant by type. Also registers the meta-types that the parser stores in
 * those variants.
 */
#include "socks/dnsresourcerecord.h"

DnsResourceRecord::DnsResourceRecord(const QString &name, quint16 type, quint16 dnsClass,
                                     quint32 ttl, const QVariant &data)
    : DnsQuestion(name, type, dnsClass), m_ttl(ttl), m_data(data)
{
}

void DnsResourceRecord::clear()
{
    DnsQuestion::clear();
    m_ttl = 0;
    m_data = QVariant();
}

QByteArray DnsResourceRecord::toByteArray() const
{
    // RDATA is built before anything else, so a name that cannot be written returns an empty
    // result rather than a partial record.
    QByteArray rdata;
    switch (type()) {
    case A:
        if (m_data.canConvert<QHostAddress>()) {
            bool ok = false;
            const quint32 v4 = m_data.value<QHostAddress>().toIPv4Address(&ok);
            // An A record whose data is missing or not IPv4 gets empty RDATA and RDLENGTH 0; this
            // is not treated as a failure.
            if (ok)
                rdata.append(char(v4 >> 24)).append(char(v4 >> 16)).append(char(v4 >> 8)).append(char(v4));
        }
        break;
    case CNAME:
    case PTR:
        if (!m_data.isNull() && !writeName(m_data.toString().toUtf8(), &rdata))
            return {};
        break;
    case MX:
        if (m_data.canConvert<Preference_Domain>()) {
            const auto mx = m_data.value<Preference_Domain>();
            rdata.append(char(mx.first >> 8)).append(char(mx.first & 0xFF));
            if (!writeName(mx.second.toUtf8(), &rdata))
                return {};
        }
        break;
    default:
        break;
    }
    QByteArray out;
    if (!writeQuestion(&out))
        return {};
    out.append(char(m_ttl >> 24)).append(char(m_ttl >> 16)).append(char(m_ttl >> 8)).append(char(m_ttl));
    out.append(char(rdata.size() >> 8)).append(char(rdata.size() & 0xFF));
    out.append(rdata);
    return out;
}

void DnsResourceRecord::registerMetaTypes()
{
    // A function-local static is initialised once, even across threads, so registration runs on
    // the first call only.
    static const bool registered = [] {
        qRegisterMetaType<QHostAddress>("QHostAddress");
        qRegisterMetaType<Preference_Domain>("Preference_Domain");
        return true;
    }();
    Q_UNUSED(registered);
}
