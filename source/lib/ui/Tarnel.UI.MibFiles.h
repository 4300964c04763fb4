// The MIB files the OID chooser shows: the "*.my" and "*.mib" files of a folder less the ignored ones, and
// what a MIB node tells about itself (its path of names, its value type, its hint text).
#pragma once

#include "MibDatabase/MibDatabase.h"

#include <QString>
#include <QStringList>

namespace tarnel {

// Registry sub-key of the file names (without folder) that are never loaded.
inline const QString kIgnoredMibFilesKey = QStringLiteral("Plugins\\SNMP Mib Browser\\IgnoredMIBFiles");

// The "*.my", then the "*.mib" files of directory (not its sub-folders) whose upper-cased name is not in
// ignoreList, parsed into db with moduleDirs searched for their imports. Touches nothing of the window or the
// registry, so it may run on any thread.
void ImportMibFiles(platform::MibDatabase& db, const QString& directory, const QStringList& ignoreList,
                    const QStringList& moduleDirs);
// The same with the ignore list of the registry and the module folders of MibModuleFolders.
void LoadMibFiles(platform::MibDatabase& db, const QString& directory);
// The "Mibs" folder of a program in programFolder: beside it in a build tree, else where the install put it
// (share/tarnel/Mibs of the same prefix).
QString MibFolderFor(const QString& programFolder);
// MibFolderFor the running program's folder.
QString ProgramMibFolder();
// Where the imports of the MIB files of directory are looked up, in this order: directory and its "base"
// sub-folder (the modules shipped with the programs), the user's data folder "Mibs", then the MIB folder that
// Debian's Net-SNMP packages install, when it exists.
QStringList MibModuleFolders(const QString& directory);
// The files a load left out, one line each with the reason; empty when every file loaded.
QString MibProblemsText(const platform::MibDatabase& db);

// "iso(1).org(3).dod(6)"; empty for an empty OID.
QString GetMibFullPath(const platform::MibDatabase& db, const QString& oid);
// The node's value type; 12 ("MAC Address") for a PhysAddress whose type is not 0, 7 or 9.
int GetMibValueType(const platform::MibDatabase& db, const QString& oid);
QString GetMibNodeDescription(const platform::MibDatabase& db, const QString& oid, bool oidOnly, bool keepMarkup);

} // namespace tarnel
