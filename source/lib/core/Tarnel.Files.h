// File-name, folder, file-search and shell helpers. Paths use "/"; the routines keep their Windows names.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace tarnel {

// The file name part: everything after the last "/".
QString ExtractFileName(const QString& path);
// The folder part with its trailing "/"; empty when there is none.
QString ExtractFilePath(const QString& path);
// The folder part without its trailing "/" ("/" itself for a file in the root); empty when there is none.
QString ExtractFileDir(const QString& path);
// The file name's extension from its last ".", dot included; empty when there is none.
QString ExtractFileExt(const QString& path);
// The file name's extension replaced by ext (dot included), or ext added when there is none.
QString ChangeFileExt(const QString& path, const QString& ext);
// The file name without folder and extension.
QString ExtractFileNameOnly(const QString& path);
// The whole path with the file name's extension removed.
QString StripFileExt(const QString& path);
// The system's temporary folder with a trailing "/"; empty when it cannot be named in 255 characters.
QString GetTempDirectory();
// A fresh name in the temporary folder; the file is not created, so callers create it exclusively
// (O_EXCL or QFile::NewOnly), never by testing for it first.
QString NewTempFileName();
// folder + name + n + extension: "/t/report.pdf", 2 -> "/t/report2.pdf".
QString NumberedFileName(const QString& fileName, int n);
// fileName when no such file exists, else the first NumberedFileName from 1 up that does not exist.
QString UniqueFileName(const QString& fileName);
// Adds the full paths of the entries of directory matching mask (ignoring case, "*" and "?") to list; with
// recurse, matching folders are searched in turn instead of being listed. Returns how many were added.
int FindFiles(QStringList& list, const QString& directory, const QString& mask, bool recurse);
// The folder of the running program with a trailing "/".
QString GetExeFolder();
// Linux has no short form: the path itself when it exists, else empty.
QString ShortPathOf(const QString& path);

// Opens fileName as the desktop would: a program is started with parameters (split into an argument list,
// never given to a shell), a URL or document goes to xdg-open. Returns a code above 32 on success; the
// failure codes 0 to 32 raise ETarnelError "Could not execute the command: ...".
int ShellOpenFile(const QString& fileName, const QString& parameters, int showCmd);

// What actually starts the program: gets the file and its parameters, returns the shell-style code.
using TShellOpenHook = std::function<int(const QString& fileName, const QString& parameters)>;
// Replaces the way files are opened (the UI may install QDesktopServices); an empty hook restores the default.
void SetShellOpenHook(TShellOpenHook hook);
// The default: xdg-open or the program itself, through QProcess with an argument list.
int DefaultShellOpen(const QString& fileName, const QString& parameters);
// The text of a shell failure code, empty for a code that is no failure the shell names.
QString ShellErrorText(int code);

} // namespace tarnel
