// seeddb DEFAULTS_INI OUTFILE
//
// Writes the seed node database that the client carries: the seven tables of
// the node database, the country groups, a few dozen nodes on documentation
// addresses (TEST-NET-1, -2 and -3), the time stamp of the seed, one backend
// domain and one picture domain, and the public DNS servers. Node addresses
// and the domains are enciphered with the node-database key of the defaults
// file (client/nodeDbCipherKey). Running it twice gives the same bytes.
#include "crypto/stringcipher.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <cstdio>

namespace {

const char *const kSchema[] = {
    "create table t_country (id int primary key not null, country char(64) not null, "
    "country_zh char(64) not null, sort int, icon text)",
    "create table t_node (id int not null, nums int not null, name char(128) not null, msg char(512), ping int, "
    "country_id int not null, info text, country_sort int, sort int, iscollected int, name_en char(128), "
    "info_en text, only_recharge_show int)",
    "create table t_ts (id int primary key not null, timestamp long not null)",
    "create table t_domain (id integer primary key autoincrement, domain char(256) not null)",
    "create table t_picurl (id integer primary key autoincrement, domain char(256) not null)",
    "create table t_ip (id integer primary key autoincrement, ip char(256) not null)",
    "create table t_dns (id integer primary key autoincrement, ip char(256) not null)",
};

struct Country
{
    int id;
    const char *name;
    const char *nameZh;
    int sort;
    int nodes;
    const char *prefixEn; // node name prefix
    const char *prefixZh;
};

// id, English and Chinese group names, order, and how many seed nodes.
const Country kCountries[] = {
    {10, "S-M", "影音流媒体", 1, 4, "Streaming", "影音"},
    {1, "USA", "美国", 2, 6, "USA", "美国"},
    {2, "港台", "港台", 3, 5, "Hong Kong", "香港"},
    {3, "日韩俄", "日韩俄", 4, 5, "Japan", "日本"},
    {4, "SEA", "东南亚", 4, 4, "Singapore", "新加坡"},
    {8, "Asia", "亚洲", 4, 3, "India", "印度"},
    {5, "欧洲", "欧洲", 5, 5, "Germany", "德国"},
    {6, "美洲", "美洲", 6, 3, "Canada", "加拿大"},
    {7, "大洋洲&非洲", "大洋洲&非洲", 7, 3, "Australia", "澳大利亚"},
};

const char *const kNetworks[] = {"192.0.2.", "198.51.100.", "203.0.113."};
const char *const kDnsServers[] = {"223.5.5.5", "114.114.114.114", "8.8.4.4", "1.1.1.1"};
constexpr qint64 kSeedTimestamp = 1706339008;

// The cipher puts one random byte in front of each value. The seed must be
// the same on every build, so keep drawing until that byte is 0 (it shows
// as the key's first byte at position 2 of the cipher text).
QString encipher(StringCipher &cipher, quint8 firstKeyByte, const QString &text)
{
    for (int attempt = 0; attempt < 100000; ++attempt) {
        const QByteArray sealed = cipher.encryptBytes(text.toUtf8());
        if (sealed.size() > 2 && quint8(sealed.at(2)) == firstKeyByte)
            return QString::fromLatin1(sealed.toBase64());
    }
    std::fprintf(stderr, "seeddb: no reproducible cipher text\n");
    std::exit(1);
}

bool run(QSqlQuery &q, const QString &statement, const QVariantList &values = {})
{
    if (!q.prepare(statement)) {
        std::fprintf(stderr, "seeddb: %s: %s\n", qPrintable(statement), qPrintable(q.lastError().text()));
        return false;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        std::fprintf(stderr, "seeddb: %s: %s\n", qPrintable(statement), qPrintable(q.lastError().text()));
        return false;
    }
    return true;
}

bool fill(QSqlDatabase &db, StringCipher &cipher, quint8 firstKeyByte)
{
    QSqlQuery q(db);
    for (const char *statement : kSchema) {
        if (!run(q, QString::fromLatin1(statement)))
            return false;
    }
    int nodeId = 1;
    int hostByte = 10;
    for (const Country &c : kCountries) {
        if (!run(q, QStringLiteral("insert into t_country values (?,?,?,?,?)"),
                 {c.id, QString::fromUtf8(c.name), QString::fromUtf8(c.nameZh), c.sort, QString()}))
            return false;
        for (int n = 1; n <= c.nodes; ++n, ++nodeId, ++hostByte) {
            const QString number = QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
            const QString address = QString::fromLatin1(kNetworks[nodeId % 3]) + QString::number(hostByte);
            const int port = 443 + (nodeId % 4) * 1000;
            const int grade = nodeId % 4; // 0 free to 3 the highest class
            const QString msg = encipher(cipher, firstKeyByte,
                                         QStringLiteral("%1:%2:%3").arg(address).arg(port).arg(grade));
            const QString nameZh = QString::fromUtf8(c.prefixZh) + QLatin1Char(' ') + number;
            const QString nameEn = QString::fromUtf8(c.prefixEn) + QLatin1Char(' ') + number;
            if (!run(q, QStringLiteral("insert into t_node values (?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                     {nodeId, 0, nameZh, msg, 136, c.id, QStringLiteral("线路 %1").arg(number), QVariant(QVariant::Int),
                      QVariant(QVariant::Int), 0, nameEn, QStringLiteral("Line %1").arg(number), 0}))
                return false;
        }
    }
    return run(q, QStringLiteral("insert into t_ts values (?,?)"), {1, kSeedTimestamp})
        && run(q, QStringLiteral("insert into t_domain values (?,?)"),
               {0, encipher(cipher, firstKeyByte, QStringLiteral("https://api.vexalo.example"))})
        && run(q, QStringLiteral("insert into t_picurl values (?,?)"),
               {1, encipher(cipher, firstKeyByte, QStringLiteral("pic.vexalo.example"))})
        && [&] {
               for (int i = 0; i < 4; ++i) {
                   if (!run(q, QStringLiteral("insert into t_dns values (?,?)"),
                            {i, QString::fromLatin1(kDnsServers[i])}))
                       return false;
               }
               return true;
           }();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: seeddb DEFAULTS_INI OUTFILE\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[2]);
    QSettings defaults(QString::fromLocal8Bit(argv[1]), QSettings::IniFormat);
    bool ok = false;
    const quint64 key = defaults.value(QStringLiteral("client/nodeDbCipherKey")).toString().toULongLong(&ok, 0);
    if (!ok) {
        std::fprintf(stderr, "seeddb: client/nodeDbCipherKey is not a 64-bit number\n");
        return 2;
    }
    StringCipher cipher(key);

    const QString temporary = output + QStringLiteral(".part");
    QFile::remove(temporary);
    bool filled = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
        db.setDatabaseName(temporary);
        if (!db.open()) {
            std::fprintf(stderr, "seeddb: %s\n", qPrintable(db.lastError().text()));
            return 1;
        }
        db.transaction();
        filled = fill(db, cipher, quint8(key & 0xff));
        filled = db.commit() && filled;
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));
    if (!filled) {
        QFile::remove(temporary);
        return 1;
    }
    QFile::remove(output);
    if (!QFile::rename(temporary, output)) {
        std::fprintf(stderr, "seeddb: cannot write %s\n", qPrintable(output));
        return 1;
    }
    return 0;
}
