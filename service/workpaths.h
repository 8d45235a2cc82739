#pragma once

#include <QString>

// Where the client keeps its files. Every path uses "/" alone; the folders
// end without "/" except datDir and downloadDir.
//
//   <work folder>/                 the application-data location's "vexalo"
//       .vexalo/                   sidetool.exe, vexaloserver.exe
//       resource/ adv/ temp/ update/ dat/
//       dat/runtime1.0.7.dat       the node database
//       users.dat userBypass gfwpac unusualNode 7z.exe
//   <home>/.vexalo/                tunweave.exe, runTime.config, network.config,
//                                  globalmode.journal
struct WorkPaths
{
    // the data version the node database file is named after
    static const QString dataVersion;

    QString workDir;
    QString helperDir;
    QString resourceDir;
    QString advDir;
    QString logoFile;
    QString userBypassFile;
    QString gfwPacFile;
    QString unusualNodeFile;
    QString sidetoolPath;
    QString serverExePath;
    QString tapDriverDir;
    QString tempDir;
    QString downloadDir;
    QString datDir;
    QString usersFile;
    QString sevenZipPath;
    QString nodeDbPath;
    QString runtimeDir;
    QString bridgeExePath;
    QString runtimeConfigFile;
    QString networkConfigFile;
    // what the running global mode changed (see GlobalModeJournal)
    QString globalModeJournalFile;
    // formed only; no such files are used
    QString privoxyPath;
    QString configTxtPath;

    // The work folder for an application-data location: the location
    // without its last component when that is the application's name (in
    // any letter case), then "vexalo".
    static QString workFolder(const QString &appDataLocation, const QString &applicationName);
    // The runtime folder inside a runtime location.
    static QString runtimeFolder(const QString &runtimeLocation);
    static WorkPaths derive(const QString &workDir, const QString &runtimeDir);
};
