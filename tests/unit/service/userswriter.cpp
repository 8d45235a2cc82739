// userswriter PATH
//
// Writes users.dat over and over, each time a whole new list in which every
// entry carries the number of the round ("round N" as its password), and
// prints "round N" once that list is stored. The saved-login test kills it
// at random moments and reads what is left.
#include "core/appsettings.h"
#include "service/localuser.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QString error;
    if (!AppSettings::initialize(&error))
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    const QString padding(4000, QLatin1Char('p'));
    for (int round = 1;; ++round) {
        QList<LocalUser> users;
        for (int i = 0; i < 400; ++i) {
            LocalUser user;
            user.email = QStringLiteral("user%1@example.test/%2").arg(i).arg(padding);
            user.pwd = QStringLiteral("round %1").arg(round);
            user.lastLogin = round;
            users.append(user);
        }
        if (!LocalUser::writeFile(path, users))
            return 1;
        std::printf("round %d\n", round);
        std::fflush(stdout);
    }
}
