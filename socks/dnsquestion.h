#pragma once

#include <QByteArray>
#include <QString>

// The question of a DNS message (RFC 1035, section 4.1.2): name, type and
// class. Names read from the wire are dotted UTF-8 text ending with a dot;
// the root name is empty.
class DnsQuestion
{
public:
    DnsQuestion() = default;
    DnsQuestion(const QString &name, quint16 type, quint16 dnsClass);
    DnsQuestion(const DnsQuestion &) = default;
    DnsQuestion &operator=(const DnsQuestion &) = default;
    virtual ~DnsQuestion() = default;

    virtual void clear();
    // Wire form of name, type and class (no compression). A name with an
    // empty inner label or a label longer than 63 bytes has no wire form:
    // the result is then empty.
    virtual QByteArray toByteArray() const;

    QByteArray name() const { return m_name; }
    void setName(const QByteArray &name) { m_name = name; }
    quint16 type() const { return m_type; }
    void setType(quint16 type) { m_type = type; }
    quint16 dnsClass() const { return m_class; }
    void setDnsClass(quint16 dnsClass) { m_class = dnsClass; }

protected:
    // Name, type and class as above; false when the name cannot be written.
    bool writeQuestion(QByteArray *out) const;
    static bool writeName(const QByteArray &name, QByteArray *out);

private:
    QByteArray m_name;
    quint16 m_type = 0;
    quint16 m_class = 0;
};
