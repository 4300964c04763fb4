// The database aliases of the local Firebird server: its databases.conf, read into lines, edited alias by
// alias and written back whole. Every line not edited is written back with the very bytes it was read with
// (its encoding and line end included): the server reads paths as bytes. Comments, blank lines, "include"
// lines and the configuration blocks ("{" ... "}") that follow an alias are kept; a deleted alias takes its
// block with it. An edited or added line is written in the file's own encoding (UTF-8, or Windows-1252 for a
// file that is not UTF-8). The file is written atomically at the place a symbolic link points to, keeping
// the owner and mode the server needs.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace tarnel {

struct TDatabaseAlias {
    QString Name;
    QString Path;
    int Line = -1; // index of its line in Lines()
};

class TDatabasesConf {
public:
    // databases.conf in the configuration folder the client library reports; "databases.conf" of the
    // current folder when it reports none.
    static QString DefaultFileName();

    explicit TDatabasesConf(QString fileName = DefaultFileName());

    const QString& FileName() const { return m_fileName; }
    const QStringList& Lines() const { return m_lines; }

    // Reads the file; a missing file leaves the lines in memory as they are (empty at first).
    void Load();
    // Every alias line outside configuration blocks, in file order.
    QList<TDatabaseAlias> Aliases() const;
    // The paths of the "include" lines outside configuration blocks, in file order, as written.
    QStringList Includes() const;
    // A listed name compared without regard to case.
    bool Contains(const QString& name) const;

    // Appends "NAME = PATH". Raises "The alias "NAME" already exists." for a listed name (any letter case),
    // and refuses a name or path that would break the file. Writes the file.
    void AddAlias(const QString& name, const QString& path);
    // The alias's line becomes "NAME = PATH COMMENT" (COMMENT from its "#" on), or "NAME = PATH" with no
    // blank after it when the line had no comment; its block stays. Writes the file.
    void EditAlias(const QString& name, const QString& path);
    // Removes the alias's line and the configuration block after it. Writes the file.
    void DeleteAlias(const QString& name);

    // Drops the lines outside blocks that hold an "=" without being an alias (a name without a path, an
    // "=" only inside a comment), then writes every line.
    void Save();

    // The checks AddAlias and EditAlias make; they raise ETarnelError with the reason.
    static void CheckAliasName(const QString& name);
    static void CheckAliasPath(const QString& path);

private:
    int FindAliasLine(const QString& name) const;
    // The bytes of a line written by us, in the file's encoding; refuses text that encoding cannot hold.
    QByteArray EncodeLine(const QString& text) const;
    void SetLine(int index, const QString& text);
    void AppendLine(const QString& text);
    void RemoveLines(int index, int count);
    void WriteFile() const;

    QString m_fileName;
    QStringList m_lines;
    // Per line: the bytes read (or written) for it, and its line end ("\n", "\r\n" or none for a last line
    // without one).
    QList<QByteArray> m_raw;
    QList<QByteArray> m_ends;
    // The file's text is not UTF-8: its lines are Windows-1252.
    bool m_windows1252 = false;
};

} // namespace tarnel
