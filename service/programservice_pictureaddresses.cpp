#include "service/programservice.h"

#include "net/apiservice.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>

// The picture whose last 20 bytes begin with two IPv4 addresses (4 bytes
// each, in address order): the discovery's last resort.

void ProgramService::toPicReload()
{
    qDebug() << "download image";
    const QString url = m_picDomains.value(0);
    if (url.startsWith(QLatin1String("http"))) {
        const QByteArray picture = ApiService::instance()->get(url);
        QSaveFile file(m_paths.logoFile);
        if (!picture.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(picture) == picture.size())
            file.commit();
    }
    if (m_remoteIps.isEmpty())
        remoteIpList();
}

void ProgramService::remoteIpList()
{
    m_remoteIps.clear();
    QFile file(m_paths.logoFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A picture shorter than 20 bytes is read from its start; bytes that are
    // not there count as 0.
    if (file.size() >= 20)
        file.seek(file.size() - 20);
    quint8 bytes[8] = {};
    for (quint8 &b : bytes) {
        char c = 0;
        if (file.getChar(&c))
            b = quint8(c);
    }
    for (int i = 0; i < 8; i += 4)
        m_remoteIps.append(QStringLiteral("%1.%2.%3.%4").arg(bytes[i]).arg(bytes[i + 1]).arg(bytes[i + 2]).arg(bytes[i + 3]));
    qDebug().noquote() << QString(34, QLatin1Char('.')) + QStringLiteral("remoteipList") << m_remoteIps;
}
