// The aliases of the files a databases.conf includes: "include PATH" lines, PATH relative to the including file
// unless absolute, with "*" and "?" in any of its parts and the server's $(...) folder names, read the way the
// server reads them, nested includes too. Read only: the page shows them with their file and never writes them.
// Bounded: include depth, number of files, bytes of each file and of all, folder entries looked at; regular
// files only; a file met again (an include cycle) is not read twice.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace tarnel {

class TDatabasesConf;

struct TIncludedAlias {
    QString Name;
    QString Path;
    QString File; // the file that holds it
};

struct TIncludedAliases {
    QList<TIncludedAlias> Aliases;
    // One English sentence for each include that could not be read whole (missing, not a regular file, too
    // large, too deep, too many files, an unknown $(...) name).
    QStringList Problems;
};

constexpr int kMaxIncludeDepth = 8;
constexpr int kMaxIncludedFiles = 64;
constexpr qint64 kMaxIncludedBytes = 16 * 1024 * 1024;
constexpr int kMaxIncludeEntriesScanned = 10000;

// The aliases of every file `conf` includes, in the order the server reads them.
TIncludedAliases ReadIncludedAliases(const TDatabasesConf& conf);

} // namespace tarnel
