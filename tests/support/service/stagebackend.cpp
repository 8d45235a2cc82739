// stage-backend URL
//
// Prepares the profile named by HOME and XDG_DATA_HOME (and the settings of
// VEXALO_SETTINGS) for a client that may reach no backend but the one at
// URL: the seed node database is put in place when the profile has none,
// URL becomes its stored base address, and the other ways of finding a
// backend (backend domains, DNS-over-TLS resolvers, picture URLs) are
// emptied. Tests, the demo and scripts/run use it before they start the
// client against a local fake backend.
#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "service/nodedatabase.h"
#include "service/workpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexalo"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: stage-backend URL\n");
        return 2;
    }
    QString error;
    if (!AppSettings::initialize(&error)) {
        std::fprintf(stderr, "stage-backend: %s\n", qPrintable(error));
        return 1;
    }
    initResourceBundle();
    const WorkPaths paths = WorkPaths::derive(
        WorkPaths::workFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                              QCoreApplication::applicationName()),
        WorkPaths::runtimeFolder(QDir::homePath()));
    QDir().mkpath(paths.datDir);
    if (!QFile::exists(paths.nodeDbPath) && !QFile::copy(QStringLiteral(":/assets/node.db"), paths.nodeDbPath)) {
        std::fprintf(stderr, "stage-backend: cannot write %s\n", qPrintable(paths.nodeDbPath));
        return 1;
    }
    QFile::setPermissions(paths.nodeDbPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    {
        NodeDatabase db(paths.nodeDbPath);
        db.begin();
        db.exec(QStringLiteral("delete from t_ip where id=?"), {1});
        db.exec(QStringLiteral("insert into t_ip values (?,?)"),
                {1, cipher.encryptText(QString::fromLocal8Bit(argv[1]))});
        db.exec(QStringLiteral("delete from t_domain"));
        db.exec(QStringLiteral("delete from t_dns"));
        db.exec(QStringLiteral("delete from t_picurl"));
        if (!db.commit()) {
            std::fprintf(stderr, "stage-backend: cannot store the backend's addresses\n");
            return 1;
        }
    }
    NodeDatabase::removeKept();
    std::printf("%s\n", qPrintable(paths.nodeDbPath));
    return 0;
}
