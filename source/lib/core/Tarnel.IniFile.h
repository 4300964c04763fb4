// INI files with the semantics of the Windows profile API: section and key names compared ignoring case
// and kept as written, values trimmed and one pair of enclosing quotes removed on reading, every other
// line (sections, keys, comments, their order) kept on writing, CR LF or LF read, CR LF written.
// Files are read as UTF-8 with a Windows-1252 fallback and written as UTF-8, atomically.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

namespace tarnel {

class TIniFile {
public:
    // Immediate: every write reaches the file at once, as the profile API does.
    // Deferred: writes collect in memory until UpdateFile, for many keys in one go.
    enum class TWriteMode { Immediate, Deferred };

    // Files larger than this are refused (EFileError) instead of being read.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

    // Reads the file; a missing file is an empty one. Raises EFileError when it cannot be read.
    explicit TIniFile(QString fileName, TWriteMode mode = TWriteMode::Immediate);

    const QString& FileName() const { return m_fileName; }

    QString ReadString(const QString& section, const QString& key, const QString& fallback) const;
    // StrToIntDef of the value: fallback when absent or not a number.
    int ReadInteger(const QString& section, const QString& key, int fallback) const;
    // A number other than 0 is true.
    bool ReadBool(const QString& section, const QString& key, bool fallback) const;
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    void WriteBool(const QString& section, const QString& key, bool value);

    bool SectionExists(const QString& section) const;
    bool ValueExists(const QString& section, const QString& key) const;
    // Key names of a section, in file order.
    QStringList ReadSection(const QString& section) const;
    QStringList ReadSections() const;
    void EraseSection(const QString& section);
    void DeleteKey(const QString& section, const QString& key);

    // Writes the file atomically; raises EFileError when it cannot.
    void UpdateFile();

private:
    struct Line {
        QString text;   // as read or written
        QString key;    // set on a key line
        QString value;  // the trimmed value of a key line, quotes still on
    };
    struct Section {
        QString name;              // empty for a header without a name, which no lookup finds
        QString header;            // the header line as read or written
        std::vector<Line> body;    // up to the next header
        QHash<QString, int> keys;  // case-folded key name -> index in body of its first line
    };

    const Section* FindSection(const QString& section) const;
    Section* FindSection(const QString& section);
    static const Line* FindKey(const Section* section, const QString& key);
    static void IndexKeys(Section& section);
    void IndexSections();
    void Changed();

    QString m_fileName;
    TWriteMode m_mode;
    std::vector<Line> m_preamble;  // lines before the first header
    std::vector<Section> m_sections;
    QHash<QString, int> m_sectionIndex;  // case-folded name -> index of its first section
};

}  // namespace tarnel
