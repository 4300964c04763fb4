/*
 * Takes paths apart as plain text, makes unused names, lists folders by mask and opens files or
 * links through the desktop. The Extract, Change and Strip functions rest on NameStart and
 * ExtStart, so they agree on where a name and its extension begin, and they never touch the disk.
 * ShellOpenFile asks the installed hook, or DefaultShellOpen without one, for a Windows-style
 * result code, which ShellErrorText turns into the text of an exception.
 */
#include "Tarnel.Files.h"

#include "Tarnel.ChildProcess.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Strings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QUrl>

#include <algorithm>

namespace tarnel {

namespace {

// The name part of a path, after the last "/".
qsizetype NameStart(const QString& path)
{
    // Without a slash lastIndexOf gives -1, so the name starts at 0 and the whole path is the
    // name.
    return path.lastIndexOf(QLatin1Char('/')) + 1;
}

// Where the file name's extension starts (its "."), or the path's length when it has none.
qsizetype ExtStart(const QString& path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot in a folder name does not count: in "/a.b/c" the dot is at 2 and the name starts at 5,
    // so the result is the length, 6. In ".profile" the whole name is the extension.
    return dot >= NameStart(path) ? dot : path.size();
}

// Windows wildcard match ignoring case: "*" any run, "?" one character; "*.*" matches every name.
bool MatchesMask(QStringView name, QStringView mask)
{
    // Taken literally, this mask would demand a dot and miss a name such as "Makefile".
    if (mask == QLatin1String("*.*"))
        return true;
    // starM is the last "*" seen and starN the place in the name up to which it has taken
    // characters. Remembering only the last one is enough, since an earlier "*" need never take
    // more.
    qsizetype n = 0, m = 0, starM = -1, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == QLatin1Char('*')) {
            starM = m++;
            starN = n;
        } else if (m < mask.size()
                   && (mask[m] == QLatin1Char('?') || mask[m].toCaseFolded() == name[n].toCaseFolded())) {
            ++m;
            ++n;
        } else if (starM >= 0) {
            // On a mismatch the last "*" takes one more character and matching resumes after it.
            // For "aab" and "*ab", "b" fails against the second "a", so the "*" takes the first
            // "a" and the rest matches.
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // What is left of the mask may only be "*", which matches nothing as well: "a*" matches "a".
    while (m < mask.size() && mask[m] == QLatin1Char('*'))
        ++m;
    return m == mask.size();
}

// Guards g_shellOpenHook, which may be set on one thread while another opens a file.
QMutex g_hookLock;
TShellOpenHook g_shellOpenHook;

bool IsUrl(const QString& fileName)
{
    const QUrl url(fileName, QUrl::StrictMode);
    // A scheme of one letter is taken for a drive, as in "C:/x". A file name with a colon, such as
    // "notes:old", lacks "://" and stays a file; mailto is let through because its links have no
    // "://".
    return url.isValid() && url.scheme().size() > 1 && !url.isLocalFile()
           && (fileName.contains(QLatin1String("://")) || url.scheme() == QLatin1String("mailto"));
}

} // namespace

QString ExtractFileName(const QString& path)
{
    return path.mid(NameStart(path));
}

QString ExtractFilePath(const QString& path)
{
    return path.left(NameStart(path));
}

QString ExtractFileDir(const QString& path)
{
    const qsizetype start = NameStart(path);
    if (start == 0)
        return {};
    // A slash at the very start is the root and must be kept: "/etc" gives "/", while "/etc/hosts"
    // gives "/etc".
    return start == 1 ? QStringLiteral("/") : path.left(start - 1);
}

QString ExtractFileExt(const QString& path)
{
    return path.mid(ExtStart(path));
}

QString ChangeFileExt(const QString& path, const QString& ext)
{
    // ext is joined as given, so it must bring its own dot; an empty one strips the extension.
    return path.left(ExtStart(path)) + ext;
}

QString ExtractFileNameOnly(const QString& path)
{
    const qsizetype start = NameStart(path);
    return path.mid(start, ExtStart(path) - start);
}

QString StripFileExt(const QString& path)
{
    return path.left(ExtStart(path));
}

QString GetTempDirectory()
{
    const QString dir = AddTrailingBackslash(QDir::tempPath());
    // A path over 255 characters gives an empty string instead of a shortened one.
    return dir.size() <= 255 ? dir : QString();
}

QString NewTempFileName()
{
    // Only composes a name; no file is created.
    return AddTrailingBackslash(GetTempDirectory()) + NewGUIDString();
}

QString NumberedFileName(const QString& fileName, int n)
{
    const qsizetype ext = ExtStart(fileName);
    // The number goes before the extension: "report.txt" with 2 gives "report2.txt". Without an
    // extension it goes at the end.
    return fileName.left(ext) + QString::number(n) + fileName.mid(ext);
}

QString UniqueFileName(const QString& fileName)
{
    if (!QFileInfo::exists(fileName))
        return fileName;
    // With "a.txt" and "a1.txt" present the result is "a2.txt". Nothing is created, so the name is
    // not reserved for the caller.
    for (int n = 1;; ++n) {
        const QString candidate = NumberedFileName(fileName, n);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

int FindFiles(QStringList& list, const QString& directory, const QString& mask, bool recurse)
{
    const QString dir = AddTrailingBackslash(directory);
    // With an empty dir the current folder is searched, and the listed names stay without a
    // prefix.
    QDir folder(dir.isEmpty() ? QStringLiteral(".") : dir);
    if (!folder.exists())
        return 0;
    QStringList names =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
    int added = 0;
    for (const QString& name : names) {
        // The mask is applied to folders too: one that does not match is neither listed nor
        // entered.
        if (!MatchesMask(name, mask))
            continue;
        const QFileInfo info(dir + name);
        // A linked folder is listed, not entered: a link back up would never end.
        if (recurse && info.isDir() && !info.isSymLink()) {
            // The call appends to the same list and returns its own count. The folder entered is
            // not listed itself.
            added += FindFiles(list, dir + name, mask, recurse);
            continue;
        }
        list << dir + name;
        ++added;
    }
    return added;
}

QString GetExeFolder()
{
    return AddTrailingBackslash(QCoreApplication::applicationDirPath());
}

QString ShortPathOf(const QString& path)
{
    return QFileInfo::exists(path) ? path : QString();
}

QString ShellErrorText(int code)
{
    // An empty text means success to ShellOpenFile, so a code without a case here, such as 42,
    // raises nothing.
    switch (code) {
    case 0:
        return QStringLiteral("Operating System Out of Resources.");
    case 2:
        return QStringLiteral("The specified file was not found.");
    case 3:
        return QStringLiteral("The specified path was not found.");
    case 5:
        return QStringLiteral("The operating system denied access to the specified file.");
    case 8:
        return QStringLiteral("There was not enough memory to complete the operation.");
    case 11:
        return QStringLiteral("The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).");
    case 26:
        return QStringLiteral("A sharing violation occurred.");
    case 27:
        return QStringLiteral("The filename association is incomplete or invalid.");
    case 28:
        return QStringLiteral("The DDE transaction could not be completed because the request timed out.");
    case 29:
        return QStringLiteral("The DDE transaction failed.");
    case 30:
        return QStringLiteral(
            "The DDE transaction could not be completed because other DDE transactions were being processed.");
    case 31:
        return QStringLiteral("There is no application associated with the given filename extension.");
    case 32:
        return QStringLiteral("The specified dynamic-link library was not found.");
    default:
        return QString();
    }
}

int DefaultShellOpen(const QString& fileName, const QString& parameters)
{
    constexpr int kSuccess = 42; // any code above 32 means success
    // Links go first: the checks below would report them as missing files.
    if (IsUrl(fileName))
        return StartDetachedChild(QStringLiteral("xdg-open"), {fileName}) ? kSuccess : 31;

    const QFileInfo info(fileName);
    if (!info.exists()) {
        // Tells a missing file from a missing folder: 2 when the parent folder exists, 3 when it
        // does not.
        const QFileInfo folder(info.absolutePath());
        return folder.isDir() ? 2 : 3;
    }
    if (!info.isReadable())
        return 5;
    // isFile is needed because folders usually carry the execute permission too. splitCommand only
    // splits at spaces and honours double quotes, with no shell involved: -a "b c" becomes two
    // arguments.
    if (info.isFile() && info.isExecutable())
        return StartDetachedChild(info.absoluteFilePath(), QProcess::splitCommand(parameters)) ? kSuccess : 11;
    // Documents and folders: xdg-open takes exactly one argument, as the shell's "open" ignores parameters.
    return StartDetachedChild(QStringLiteral("xdg-open"), {info.absoluteFilePath()}) ? kSuccess : 31;
}

void SetShellOpenHook(TShellOpenHook hook)
{
    QMutexLocker lock(&g_hookLock);
    g_shellOpenHook = std::move(hook);
}

int ShellOpenFile(const QString& fileName, const QString& parameters, int showCmd)
{
    Q_UNUSED(showCmd); // window modes belong to the desktop here
    TShellOpenHook hook;
    {
        QMutexLocker lock(&g_hookLock);
        // The hook is called on a copy after the lock is gone, so it may call SetShellOpenHook or
        // open another file; g_hookLock is not recursive.
        hook = g_shellOpenHook;
    }
    const int code = hook ? hook(fileName, parameters) : DefaultShellOpen(fileName, parameters);
    const QString text = ShellErrorText(code);
    if (!text.isEmpty())
        throw ETarnelError(
            QStringLiteral("Could not execute the command:\n%1 %2\n\n%3").arg(fileName, parameters, text));
    return code;
}

} // namespace tarnel
