// INI files with the semantics of the Windows profile API: section and key names compared ignoring case
// and kept as written, values trimmed and one pair of enclosing quotes removed on reading, every other
// line (sections, keys, comments, their order) kept on writing, CR LF or LF read, CR LF written.
// Files are read as UTF-8 with a Windows-1252 fallback and written as UTF-8, atomically.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>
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
    // Every line of the file in order, headers included, as a range of m_text, or (kAdded set in len) the
    // index of a line written since in m_added; with the hash a lookup table filed it under (a header's name,
    // a key's name in its section), so a table grows and a probe passes other names without reading their
    // text. Twelve bytes a line: a file costs little more than its text.
    struct LineRef {
        uint32_t pos = 0;
        uint32_t len = 0;
        uint32_t hash = 0;
    };
    static constexpr uint32_t kAdded = 0x80000000u;

    // Open addressing over line indices (+1; 0 is an empty slot); the owner hashes and compares the lines.
    struct LineTable {
        std::vector<uint32_t> cells;
        size_t count = 0;
    };

    QStringView LineText(size_t line) const;
    // Whether the line is a key line; then its key and value, both trimmed.
    bool KeyOf(size_t line, QStringView& key, QStringView& value) const;
    // The name of a header line (trimmed; empty when the header has none).
    QStringView SectionNameOf(size_t line) const;
    // Index in m_headers of the section a line belongs to; -1 for the lines before the first header.
    qsizetype SectionOfLine(size_t line) const;
    // First line after a section's lines (the next header, or the end).
    size_t SectionEnd(qsizetype section) const;

    qsizetype FindSection(const QString& section) const;
    // Line index of the key's first line in the section; -1 when none.
    qsizetype FindKey(qsizetype section, const QString& key) const;
    // Whether the line is the key of that name (and hash) in that section.
    bool IsKeyAt(size_t line, uint32_t hash, qsizetype section, QStringView key) const;
    void IndexSection(qsizetype section);
    void IndexKey(size_t line, qsizetype section, QStringView key);
    void Reindex();
    void InsertLine(size_t at, const QString& text);
    uint32_t AddText(const QString& text);
    void Changed();

    QString m_fileName;
    TWriteMode m_mode;
    QString m_text;               // the file's text as read
    std::vector<QString> m_added; // lines written since
    std::vector<LineRef> m_lines;
    std::vector<uint32_t> m_headers; // line index of every header, in order
    LineTable m_sectionTable;        // first section of each name -> its header line
    LineTable m_keyTable;            // first line of each key name within its section
};

} // namespace tarnel
