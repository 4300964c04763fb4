/*
 * Finds the folders that hold MIB files, loads the files into a database and turns its nodes into
 * text for display. LoadMibFiles reads the list of ignored names and hands it, with the folders
 * from MibModuleFolders, to ImportMibFiles, which selects the files and calls Load. The problem,
 * path, type and description functions only read the database, so they are of use after a load.
 */
#include "Tarnel.UI.MibFiles.h"

#include "Tarnel.HourGlass.h"
#include "Tarnel.Network.SNMP.Types.h"
#include "Tarnel.Network.SNMP.h"
#include "Tarnel.Registry.h"
#include "TarnelInstallDirs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace tarnel {

namespace {

QStringList FilesOf(const QString& directory, const QString& pattern)
{
    QStringList out;
    const QDir dir(directory);
    for (const QString& name : dir.entryList({pattern}, QDir::Files, QDir::Name))
        out << dir.filePath(name);
    return out;
}

// An index outside the table gives an empty string, so an unknown number in a node shows as a
// blank. The sign is tested before the cast, which would turn -1 into a huge index.
template <size_t N> QString NameAt(const std::array<const char*, N>& names, int index)
{
    return index >= 0 && size_t(index) < N ? QString::fromLatin1(names[size_t(index)]) : QString();
}

} // namespace

void ImportMibFiles(platform::MibDatabase& db, const QString& directory, const QStringList& ignoreList,
                    const QStringList& moduleDirs)
{
    QStringList files = FilesOf(directory, QStringLiteral("*.my")) + FilesOf(directory, QStringLiteral("*.mib"));
    QStringList ignored;
    for (const QString& name : ignoreList)
        ignored << name.toUpper();
    // Only the bare file name is compared, without regard to case: foo.mib in the list drops
    // FOO.MIB, while an entry that includes a folder matches nothing.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const QString& f) { return ignored.contains(QFileInfo(f).fileName().toUpper()); }),
                files.end());
    db.Load(files, moduleDirs);
}

QString MibFolderFor(const QString& programFolder)
{
    // A Mibs folder beside the program wins. The fallback is built from the compiled-in relative
    // path and returned without a test that it exists.
    const QDir bin(programFolder);
    if (bin.exists(QStringLiteral("Mibs")))
        return bin.filePath(QStringLiteral("Mibs"));
    return QDir::cleanPath(bin.filePath(QStringLiteral(TARNEL_DATA_FROM_BIN "/Mibs")));
}

QString ProgramMibFolder()
{
    return MibFolderFor(QCoreApplication::applicationDirPath());
}

QStringList MibModuleFolders(const QString& directory)
{
    const QString user =
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("Mibs"));
    // These three are listed whether or not they exist; only the system folder below is checked
    // first.
    QStringList folders{directory, QDir(directory).filePath(QStringLiteral("base")), user};
    // The MIB modules of the main archive's Net-SNMP packages (libsnmp-base).
    const QString debian = QStringLiteral("/usr/share/snmp/mibs");
    if (QFileInfo(debian).isDir())
        folders << debian;
    return folders;
}

void LoadMibFiles(platform::MibDatabase& db, const QString& directory)
{
    THourGlassGuard hourGlass;
    QStringList ignore;
    RegReadStringList(kIgnoredMibFilesKey, ignore);
    ImportMibFiles(db, directory, ignore, MibModuleFolders(directory));
}

QString MibProblemsText(const platform::MibDatabase& db)
{
    if (db.Problems().empty())
        return {};
    QStringList lines{QStringLiteral("These MIB files were not loaded:")};
    for (const platform::MibProblem& p : db.Problems())
        lines << QStringLiteral("%1: %2").arg(p.File, p.Reason);
    return lines.join(QLatin1Char('\n'));
}

QString GetMibFullPath(const platform::MibDatabase& db, const QString& oid)
{
    QString path;
    // Climbs from the node to the root and puts each parent in front. For 1.3.6 the path starts
    // with the label of 1.3.6 and (6), then gains the one with (3), then the one with (1). The
    // loop relies on GetParentOID returning an empty string above the top.
    for (QString o = oid; !o.isEmpty(); o = GetParentOID(o)) {
        // Without a dot lastIndexOf gives -1, so mid(0) takes the whole string, as for the top
        // number 1.
        const QString number = o.mid(o.lastIndexOf(QLatin1Char('.')) + 1);
        path =
            QStringLiteral("%1(%2)%3").arg(db.Label(o), number, path.isEmpty() ? QString() : QLatin1Char('.') + path);
    }
    return path;
}

int GetMibValueType(const platform::MibDatabase& db, const QString& oid)
{
    const platform::MibNode* node = db.Find(oid);
    if (!node)
        return 0;
    // A physical address is reported as a MAC address, except where the stored type is 0, 7 or 9,
    // which is returned unchanged. An OID that is not found also gives 0, so callers cannot tell
    // it from a node of type 0.
    if (node->ValueType != 0 && node->ValueType != 7 && node->ValueType != 9
        && node->Syntax == QLatin1String("PhysAddress"))
        return mvtMACAddress;
    return node->ValueType;
}

QString GetMibNodeDescription(const platform::MibDatabase& db, const QString& oid, bool oidOnly, bool keepMarkup)
{
    QString text;
    if (oidOnly) {
        text = QStringLiteral("<B>Name:</B> %1<LF><B>Type:</B> Object Identifier<LF><B>OID:</B> %2<B><LF><B>Full "
                              "Path:</B> %3")
                   .arg(db.Label(oid), oid, GetMibFullPath(db, oid));
    } else {
        const platform::MibNode* node = db.Find(oid);
        // Stands in for an OID that is not found, so the fields below need no null checks. It must
        // live as long as n, which may refer to it.
        const platform::MibNode empty;
        const platform::MibNode& n = node ? *node : empty;
        // All values go into one arg() call, which fills the places in a single pass; with chained
        // calls, a %1 inside a description would be taken for a place to fill.
        text = QStringLiteral("<B>Name:</B> %1<LF><B>OID:</B> %2<LF><B>Description:</B><LF>%3<LF><B>Type:</B> "
                              "%4<LF><B>Full Path:</B> %5<LF><B>Access Type:</B> %6<LF><B>Status:</B> "
                              "%7<LF><B>Syntax:</B> %8")
                   .arg(db.Label(oid), oid, TrimLineStarts(n.Description), NameAt(MibValueTypeNames, n.ValueType),
                        GetMibFullPath(db, oid), NameAt(MibAccessNames, n.Access), NameAt(MibStatusNames, n.Status),
                        n.Syntax);
    }
    // Works on the finished text, so the same tags inside a description are removed or turned into
    // line breaks too.
    if (!keepMarkup) {
        text.remove(QRegularExpression(QStringLiteral("</?B>"), QRegularExpression::CaseInsensitiveOption));
        text.replace(QRegularExpression(QStringLiteral("<LF>"), QRegularExpression::CaseInsensitiveOption),
                     QStringLiteral("\n"));
    }
    return text;
}

} // namespace tarnel
