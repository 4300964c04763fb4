/*
 * Rewrites SQL with named parameters into text with '?' placeholders and records where each name
 * stood. ScanParams makes one pass from left to right and steps over quoted runs and comments
 * whole, so a colon inside them is not taken for a parameter. The recorded offsets refer to the
 * original text, not to the rewritten one.
 */
#include "FbParamScanner.h"

namespace tarnel::platform {

namespace {

bool IsNameStart(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           c == QLatin1Char('_');
}

bool IsNamePart(QChar c)
{
    return IsNameStart(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('$');
}

// Index just past a quoted run starting at `i` (the opening quote), doubled quotes inside; the text end when
// the run is not closed.
int SkipQuoted(const QString& s, int i, QChar quote)
{
    ++i;
    while (i < s.size()) {
        if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return i;
}

}  // namespace

QStringList FbScannedSql::names() const
{
    QStringList out;
    for (const auto& p : params)
        out << p.name;
    return out;
}

FbScannedSql ScanParams(const QString& sql)
{
    FbScannedSql result;
    const int n = static_cast<int>(sql.size());
    int i = 0;
    int copied = 0;
    while (i < n) {
        const QChar c = sql[i];
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            i = SkipQuoted(sql, i, c);
        } else if (c == QLatin1Char('-') && i + 1 < n && sql[i + 1] == QLatin1Char('-')) {
            while (i < n && sql[i] != QLatin1Char('\n'))
                ++i;
        } else if (c == QLatin1Char('/') && i + 1 < n && sql[i + 1] == QLatin1Char('*')) {
            const int end = static_cast<int>(sql.indexOf(QLatin1String("*/"), i + 2));
            // A comment that is never closed runs to the end of the text; no error is raised here.
            i = end < 0 ? n : end + 2;
        } else if (c == QLatin1Char(':') && i + 1 < n && (IsNameStart(sql[i + 1]) || sql[i + 1] == QLatin1Char('"'))) {
            FbParamPosition p;
            p.start = i;
            int j = i + 1;
            if (sql[j] == QLatin1Char('"')) {
                const int end = SkipQuoted(sql, j, QLatin1Char('"'));
                // For :"a""b" at offset 0, j is 1 and end is 7, so the four characters a""b are
                // taken and become a"b.
                p.name = sql.mid(j + 1, end - j - 2).replace(QLatin1String("\"\""), QLatin1String("\""));
                j = end;
            } else {
                while (j < n && IsNamePart(sql[j]))
                    ++j;
                p.name = sql.mid(i + 1, j - i - 1).toUpper();
            }
            p.length = j - i;
            // In a=:x+1 this appends "a=" and then '?', and copied moves to 4; the tail "+1" is
            // added after the loop, giving a=?+1.
            result.sql += QStringView(sql).mid(copied, i - copied);
            result.sql += QLatin1Char('?');
            copied = j;
            result.params << p;
            i = j;
        } else {
            // A colon with no name after it, as in ":1", also ends up here and stays in the text.
            ++i;
        }
    }
    result.sql += QStringView(sql).mid(copied);
    return result;
}

QStringList ScanParamNames(const QString& sql)
{
    return ScanParams(sql).names();
}

}  // namespace tarnel::platform
