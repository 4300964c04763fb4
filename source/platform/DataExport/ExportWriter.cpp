#include "ExportWriter.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.OutputFile.h"

#include <QFileInfo>
#include <memory>

namespace tarnel::platform {

namespace {

enum class Format { Text, HTML, XML };

// Characters neither HTML nor XML 1.0 can hold, not even as references: the C0 controls but TAB, LF and CR,
// and the two non-characters U+FFFE and U+FFFF.
bool Unwritable(QChar c)
{
    const char16_t u = c.unicode();
    return (u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0xFFFE || u == 0xFFFF;
}

// The characters an HTML or XML file cannot hold, replaced by U+FFFD, counted, and the first one's place kept,
// for one warning line at the end.
class Unwritables {
public:
    QString scrub(const QString& s, const std::function<QString()>& where)
    {
        qsizetype found = 0;
        QString out = s;
        for (QChar& c : out)
            if (Unwritable(c)) {
                c = QChar(QChar::ReplacementCharacter);
                ++found;
            }
        if (found > 0 && m_count == 0)
            m_first = where();
        m_count += found;
        return out;
    }
    QString warning() const
    {
        if (m_count == 0)
            return {};
        return QStringLiteral("WARNING: %1 control character(s) that HTML and XML cannot hold were written as "
                              "U+FFFD, the first in %2")
            .arg(m_count)
            .arg(m_first);
    }

private:
    qint64 m_count = 0;
    QString m_first;
};

QString HtmlEscaped(const QString& s)
{
    return s.toHtmlEscaped();
}

// A CR is written as a reference, since every reader turns a raw CR LF into LF; in an attribute, where a reader
// turns them into blanks, TAB and LF too. Control characters XML cannot hold were replaced before.
QString XmlEscaped(const QString& s, bool attribute = false)
{
    QString out = s.toHtmlEscaped();
    out.replace(QLatin1Char('\r'), QLatin1String("&#13;"));
    if (attribute) {
        out.replace(QLatin1Char('\n'), QLatin1String("&#10;"));
        out.replace(QLatin1Char('\t'), QLatin1String("&#9;"));
    }
    return out;
}

// A fixed-width value on one line: line breaks and other control characters become blanks.
QString FixedWidthText(const QString& s)
{
    QString out = s;
    for (QChar& c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    return out;
}

// Characters as a reader of the file counts them: a pair of surrogates is one.
int CharacterCount(const QString& s)
{
    int n = 0;
    for (const QChar c : s)
        if (!c.isLowSurrogate())
            ++n;
    return n;
}

// One output file of the export; further files for RowsPerFile get a number before the extension. A failed
// write is raised by commit, which removes the partial file.
class OutputFile {
public:
    OutputFile(const QString& name, bool ansi)
        : m_file(TOutputFile::Replace(name, 0666, TOutputFile::InPlace::Allowed)), m_ansi(ansi)
    {
    }
    void write(const QString& text) { m_file->write(m_ansi ? ToWindows1252(text) : text.toUtf8()); }
    // The line saying that the file was written over in place, once committed; empty when it was replaced.
    QString commit()
    {
        m_file->commit();
        return m_file->inPlaceLine();
    }

private:
    std::unique_ptr<TOutputFile> m_file;
    bool m_ansi;
};

QString NumberedName(const QString& fileName, int n)
{
    const QFileInfo fi(fileName);
    const QString suffix = fi.suffix();
    const QString base = suffix.isEmpty() ? fileName : fileName.left(fileName.size() - suffix.size() - 1);
    return suffix.isEmpty() ? QStringLiteral("%1_%2").arg(base).arg(n)
                            : QStringLiteral("%1_%2.%3").arg(base).arg(n).arg(suffix);
}

class Writer {
public:
    Writer(const ExportSpecification& spec, Format format, const QList<ExportColumn>& columns)
        : m_spec(spec), m_format(format), m_columns(columns)
    {
    }
    virtual ~Writer() = default;
    // Header, footer, title and captions; the rows are scrubbed by row().
    QString markup(const QString& s, const QString& where)
    {
        return m_format == Format::Text ? s : m_unwritables.scrub(s, [&] { return where; });
    }
    QString unwritableWarning() const { return m_unwritables.warning(); }

    void begin(OutputFile& f)
    {
        switch (m_format) {
        case Format::Text:
            if (!m_spec.Header.isEmpty())
                f.write(m_spec.Header + m_spec.RecordSeparator);
            if (m_spec.AddTitle) {
                QStringList captions;
                for (const auto& c : m_columns)
                    captions << c.Caption;
                textRow(f, captions);
            }
            break;
        case Format::HTML: {
            const QString title = HtmlEscaped(markup(
                m_spec.TableName.isEmpty() ? QFileInfo(m_spec.FileName).completeBaseName() : m_spec.TableName,
                QStringLiteral("the title")));
            f.write(QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"%1\">\n<title>%2</title>\n"
                                   "<style>table{border-collapse:collapse}td,th{border:1px solid #999;padding:2px 6px}"
                                   "th{background:#ddd}</style>\n</head>\n<body>\n")
                        .arg(ansi() ? QStringLiteral("windows-1252") : QStringLiteral("utf-8"), title));
            if (!m_spec.Header.isEmpty())
                f.write(QStringLiteral("<p>%1</p>\n").arg(HtmlEscaped(markup(m_spec.Header, QStringLiteral("the header")))));
            f.write(QStringLiteral("<table>\n"));
            if (m_spec.AddTitle) {
                f.write(QStringLiteral("<tr>"));
                for (const auto& c : m_columns)
                    f.write(QStringLiteral("<th>%1</th>").arg(HtmlEscaped(markup(c.Caption, QStringLiteral("a caption")))));
                f.write(QStringLiteral("</tr>\n"));
            }
            break;
        }
        case Format::XML:
            f.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\n<Table name=\"%2\">\n")
                        .arg(ansi() ? QStringLiteral("windows-1252") : QStringLiteral("UTF-8"),
                             XmlEscaped(markup(m_spec.TableName, QStringLiteral("the title")), true)));
            if (!m_spec.Header.isEmpty())
                f.write(QStringLiteral("<Header>%1</Header>\n")
                            .arg(XmlEscaped(markup(m_spec.Header, QStringLiteral("the header")))));
            break;
        }
    }
    // `number`: the row's number in the export, from 1.
    void row(OutputFile& f, const QStringList& values, int number)
    {
        const auto cell = [&](int i) {
            return m_unwritables.scrub(values[i], [&] {
                return QStringLiteral("row %1, column \"%2\"").arg(number).arg(m_columns.value(i).Name);
            });
        };
        switch (m_format) {
        case Format::Text:
            textRow(f, values);
            break;
        case Format::HTML: {
            QString line = QStringLiteral("<tr>");
            for (int i = 0; i < values.size(); ++i)
                line += QStringLiteral("<td>%1</td>").arg(HtmlEscaped(cell(i)));
            f.write(line + QStringLiteral("</tr>\n"));
            break;
        }
        case Format::XML: {
            QString line = QStringLiteral("<Row>");
            for (int i = 0; i < values.size() && i < m_columns.size(); ++i)
                line += QStringLiteral("<Field name=\"%1\">%2</Field>")
                            .arg(XmlEscaped(markup(m_columns[i].Name, QStringLiteral("a column name")), true),
                                 XmlEscaped(cell(i)));
            f.write(line + QStringLiteral("</Row>\n"));
            break;
        }
        }
    }
    void end(OutputFile& f)
    {
        switch (m_format) {
        case Format::Text:
            if (!m_spec.Footer.isEmpty())
                f.write(m_spec.Footer + m_spec.RecordSeparator);
            break;
        case Format::HTML:
            f.write(QStringLiteral("</table>\n"));
            if (!m_spec.Footer.isEmpty())
                f.write(QStringLiteral("<p>%1</p>\n").arg(HtmlEscaped(markup(m_spec.Footer, QStringLiteral("the footer")))));
            f.write(QStringLiteral("</body>\n</html>\n"));
            break;
        case Format::XML:
            if (!m_spec.Footer.isEmpty())
                f.write(QStringLiteral("<Footer>%1</Footer>\n")
                            .arg(XmlEscaped(markup(m_spec.Footer, QStringLiteral("the footer")))));
            f.write(QStringLiteral("</Table>\n"));
            break;
        }
    }
    bool ansi() const
    {
        const QString cs = m_spec.CharacterSet.toUpper();
        return cs.contains(QLatin1String("ANSI")) || cs.contains(QLatin1String("1252"));
    }
    // Fixed width needs the widest value of each column, so those rows wait for the end.
    bool buffersRows() const { return m_format == Format::Text && m_spec.Fixed; }
    void setWidths(const QList<int>& widths) { m_widths = widths; }

private:
    void textRow(OutputFile& f, const QStringList& values)
    {
        QString line;
        for (int i = 0; i < values.size(); ++i) {
            const QString& v = values[i];
            if (m_spec.Fixed) {
                // Each column padded to its width, one blank between columns: every column starts at the
                // same place on every line.
                const QString text = FixedWidthText(v);
                const int width = i < m_widths.size() ? m_widths[i] : CharacterCount(text);
                if (i > 0)
                    line += QLatin1Char(' ');
                line += text + QString(qMax(0, width - CharacterCount(text)), QLatin1Char(' '));
                continue;
            }
            if (i > 0)
                line += m_spec.Separator;
            line += qualified(v);
        }
        f.write(line + m_spec.RecordSeparator);
    }
    // A value is quoted when it holds the separator, the qualifier or a line break; a qualifier inside is
    // doubled, so every value reads back as written.
    QString qualified(const QString& v) const
    {
        const QString& q = m_spec.TextQualifier;
        const bool needs = (!m_spec.Separator.isEmpty() && v.contains(m_spec.Separator))
                           || (!q.isEmpty() && v.contains(q)) || v.contains(QLatin1Char('\n'))
                           || v.contains(QLatin1Char('\r'))
                           || (!m_spec.RecordSeparator.isEmpty() && v.contains(m_spec.RecordSeparator));
        if (!needs || q.isEmpty())
            return v;
        QString inner = v;
        inner.replace(q, q + q);
        return q + inner + q;
    }

    const ExportSpecification& m_spec;
    Format m_format;
    QList<ExportColumn> m_columns;
    QList<int> m_widths;
    Unwritables m_unwritables;
};

} // namespace

ExportStatistic WriteExport(const ExportSpecification& spec, ExportRowSource& rows, const ExportProgress& progress)
{
    Format format;
    const QString type = spec.TableType.toLower();
    if (type == QLatin1String("tetext"))
        format = Format::Text;
    else if (type == QLatin1String("tehtml"))
        format = Format::HTML;
    else if (type == QLatin1String("texml"))
        format = Format::XML;
    else
        throw EExportError(QStringLiteral("Unsupported export format %1").arg(spec.TableType));
    if (spec.FileName.isEmpty())
        throw EFileError(QStringLiteral("The export specification names no file."));

    const QList<ExportColumn> columns = rows.Columns();
    Writer writer(spec, format, columns);
    ExportStatistic stat;
    std::unique_ptr<OutputFile> file;
    int rowsInFile = 0;
    const auto commit = [&] {
        if (const QString line = file->commit(); !line.isEmpty())
            stat.Warnings << line;
    };
    const auto openNext = [&] {
        if (file) {
            writer.end(*file);
            commit();
        }
        const QString name =
            stat.Files.isEmpty() ? spec.FileName : NumberedName(spec.FileName, int(stat.Files.size()) + 1);
        file = std::make_unique<OutputFile>(name, writer.ansi());
        stat.Files << name;
        rowsInFile = 0;
        writer.begin(*file);
    };

    QList<QStringList> buffered;
    QList<int> widths;
    if (writer.buffersRows())
        for (const auto& c : columns)
            widths << (spec.AddTitle ? CharacterCount(c.Caption) : 0);

    QStringList values;
    bool abort = false;
    if (!writer.buffersRows())
        openNext();
    while (rows.Next(values)) {
        if (writer.buffersRows()) {
            for (int i = 0; i < values.size() && i < widths.size(); ++i)
                widths[i] = qMax(widths[i], CharacterCount(values[i]));
            buffered << values;
        } else {
            if (spec.RowsPerFile > 0 && rowsInFile == spec.RowsPerFile)
                openNext();
            writer.row(*file, values, stat.TotalRecords + 1);
            ++rowsInFile;
        }
        ++stat.TotalRecords;
        if (progress) {
            progress(stat.TotalRecords, 0, abort);
            if (abort)
                break;
        }
    }
    if (writer.buffersRows()) {
        writer.setWidths(widths);
        openNext();
        int number = 0;
        for (const QStringList& r : std::as_const(buffered)) {
            if (spec.RowsPerFile > 0 && rowsInFile == spec.RowsPerFile)
                openNext();
            writer.row(*file, r, ++number);
            ++rowsInFile;
        }
    }
    writer.end(*file);
    commit();
    if (const QString warning = writer.unwritableWarning(); !warning.isEmpty())
        stat.Warnings << warning;
    return stat;
}

} // namespace tarnel::platform
