/*
 * Collects the aliases of the files that a databases.conf pulls in, directly or through nested
 * includes. ReadIncludedAliases marks the starting file as read; then readIncludes turns the
 * include lines of a file into file names, and readFile loads each one and hands it back to
 * readIncludes one level deeper. The set of files met, the counters and the stop flag belong to
 * the whole walk, so the limits on files, bytes and names hold for all branches together. Failures
 * become entries in Problems, and the walk goes on unless the limit on files or bytes was passed.
 */
#include "Tarnel.Database.AliasIncludes.h"

#include "Tarnel.Database.Aliases.h"
#include "Tarnel.Exceptions.h"

#include <firebird/Interface.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace tarnel {

namespace {

// The server's own folder names, as its configuration files use them.
QString ServerFolder(const QString& name)
{
    // The result is empty when the client library gives no configuration manager or the name is
    // unknown; ExpandFolderNames turns that into an error.
    Firebird::IMaster* master = Firebird::fb_get_master_interface();
    Firebird::IConfigManager* config = master ? master->getConfigManager() : nullptr;
    if (!config)
        return {};
    static const struct {
        const char* name;
        unsigned code;
    } kFolders[] = {
        {"dir_conf", Firebird::IConfigManager::DIR_CONF},       {"dir_secdb", Firebird::IConfigManager::DIR_SECDB},
        {"dir_plugins", Firebird::IConfigManager::DIR_PLUGINS}, {"dir_udf", Firebird::IConfigManager::DIR_UDF},
        {"dir_sample", Firebird::IConfigManager::DIR_SAMPLE},   {"dir_sampledb", Firebird::IConfigManager::DIR_SAMPLEDB},
        {"dir_intl", Firebird::IConfigManager::DIR_INTL},       {"dir_msg", Firebird::IConfigManager::DIR_MSG},
    };
    const char* dir = nullptr;
    // "root" and "install" match only in lower case, the names of the table in any letter case.
    if (name == QLatin1String("root"))
        dir = config->getRootDirectory();
    else if (name == QLatin1String("install"))
        dir = config->getInstallDirectory();
    for (const auto& f : kFolders)
        if (name.compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0)
            dir = config->getDirectory(f.code);
    return dir ? QFile::decodeName(dir) : QString();
}

// PATH with its $(...) names replaced; "$(this)" is the including file's folder. Throws for a name unknown.
QString ExpandFolderNames(QString path, const QString& includingFile)
{
    static const QRegularExpression kName(QStringLiteral("\\$\\(([^)]*)\\)"));
    QRegularExpressionMatch m;
    qsizetype from = 0;
    while ((m = kName.match(path, from)).hasMatch()) {
        const QString name = m.captured(1);
        const QString folder =
            name == QLatin1String("this") ? QFileInfo(includingFile).absolutePath() : ServerFolder(name);
        if (folder.isEmpty())
            throw ETarnelError(QStringLiteral("$(%1) names no folder known here").arg(name));
        path.replace(m.capturedStart(), m.capturedLength(), folder);
        // The search resumes behind the inserted folder, so a "$(...)" in the folder's own name is
        // not expanded again. With "$(this)/a.conf" and the folder "/etc/fb" the match starts at 0
        // and from becomes 7.
        from = m.capturedStart() + folder.size();
    }
    return path;
}

bool HasWildcards(const QString& part)
{
    return part.contains(QLatin1Char('*')) || part.contains(QLatin1Char('?'));
}

class IncludeReader {
public:
    TIncludedAliases result;

    // Depth is 0 for the starting file. Files at depths 1 to 8 are read; an include line in a file
    // at depth 8 is only reported.
    void readIncludes(const TDatabasesConf& conf, int depth)
    {
        for (const QString& include : conf.Includes()) {
            if (m_stopped)
                return;
            const auto problem = [&](const QString& why) {
                result.Problems << QStringLiteral("\"include %1\" in %2: %3").arg(include, conf.FileName(), why);
            };
            if (depth >= kMaxIncludeDepth) {
                problem(QStringLiteral("includes nest deeper than %1 files").arg(kMaxIncludeDepth));
                continue;
            }
            QStringList files;
            try {
                files = expand(include, conf.FileName());
            } catch (const ETarnelError& e) {
                problem(e.message());
                continue;
            }
            for (const QString& file : files) {
                if (m_stopped)
                    return;
                // A file that fails is reported and the next one is still tried. When readFile has
                // set m_stopped, its error is reported here once, and the checks of that flag then
                // end the loops of the outer levels too.
                try {
                    readFile(file, depth + 1);
                } catch (const Exception& e) {
                    problem(e.message());
                }
            }
        }
    }

    void markRead(const QString& file)
    {
        // The starting file counts as read, so an include that leads back to it is skipped. A
        // missing file has no canonical path, hence the absolute one.
        const QString canonical = QFileInfo(file).canonicalFilePath();
        m_seen.insert(canonical.isEmpty() ? QFileInfo(file).absoluteFilePath() : canonical);
    }

private:
    // The files an include names: the path made absolute against the including file's folder, each part with
    // wildcards matched in its folder (sorted, for a stable list): folders for the parts before the last,
    // files for the last. A path without wildcards names its one file, there or not.
    QStringList expand(const QString& include, const QString& includingFile)
    {
        QString path = ExpandFolderNames(include, includingFile);
        if (QDir::isRelativePath(path))
            path = QFileInfo(includingFile).absoluteDir().filePath(path);
        path = QDir::cleanPath(path);
        const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // A path without wildcards is passed on unchecked, so that readFile can report the missing
        // file by name.
        const bool wild = HasWildcards(path);
        QStringList found{QStringLiteral("/")};
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const bool last = i == parts.size() - 1;
            QStringList next;
            for (const QString& folder : found) {
                if (!HasWildcards(parts[i])) {
                    // Past a wildcard, only what is there matches.
                    const QString name = QDir(folder).filePath(parts[i]);
                    if (!wild || (last ? QFileInfo::exists(name) : QFileInfo(name).isDir()))
                        next << name;
                    continue;
                }
                // A part that starts with a dot may match hidden names; others never do.
                QDir::Filters filters = (last ? QDir::Files : QDir::Dirs) | QDir::NoDotAndDotDot;
                if (parts[i].startsWith(QLatin1Char('.')))
                    filters |= QDir::Hidden;
                QStringList names;
                for (QDirIterator it(folder, {parts[i]}, filters); it.hasNext();) {
                    // The count runs on over all includes of the walk, so once the limit is
                    // passed, later wildcard matches throw as well.
                    if (++m_scanned > kMaxIncludeEntriesScanned)
                        throw ETarnelError(
                            QStringLiteral("its wildcards match more than %1 names").arg(kMaxIncludeEntriesScanned));
                    names << it.next();
                }
                names.sort(); // the server's order is unspecified; a stable one for the list
                next << names;
            }
            found = next;
        }
        return found;
    }

    void readFile(const QString& file, int depth)
    {
        const QFileInfo info(file);
        const QString canonical = info.canonicalFilePath();
        // Load takes a missing file without complaint, so the check has to be made here. It also
        // keeps the empty canonical path of a missing file out of m_seen.
        if (!info.exists())
            throw ETarnelError(QStringLiteral("%1 does not exist").arg(file));
        if (m_seen.contains(canonical))
            return; // read already: a cycle, or two includes of one file
        // Entered before the file's own includes are followed, so that a cycle ends at the check
        // above.
        m_seen.insert(canonical);
        if (++m_files > kMaxIncludedFiles) {
            m_stopped = true;
            throw ETarnelError(QStringLiteral("more than %1 files are included; the rest are not read")
                                   .arg(kMaxIncludedFiles));
        }
        // The size is added before loading, so the file that would take the total over the limit
        // is not read.
        if (info.isFile() && (m_bytes += info.size()) > kMaxIncludedBytes) {
            m_stopped = true;
            throw ETarnelError(QStringLiteral("the included files hold more than %1 bytes; the rest are not read")
                                   .arg(kMaxIncludedBytes));
        }
        TDatabasesConf conf(file);
        conf.Load(); // regular files only, and no larger than one databases.conf may be
        for (const TDatabaseAlias& alias : conf.Aliases())
            result.Aliases << TIncludedAlias{alias.Name, alias.Path, file};
        readIncludes(conf, depth);
    }

    QSet<QString> m_seen;
    int m_files = 0;
    qint64 m_bytes = 0;
    int m_scanned = 0;
    bool m_stopped = false;
};

} // namespace

TIncludedAliases ReadIncludedAliases(const TDatabasesConf& conf)
{
    IncludeReader reader;
    reader.markRead(conf.FileName());
    reader.readIncludes(conf, 0);
    return reader.result;
}

} // namespace tarnel
