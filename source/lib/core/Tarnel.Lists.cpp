/*
 * Converts string lists to and from comma text and implements the list of boxed 64-bit values.
 * ListToCommaText quotes whatever CommaTextToList would otherwise split, so that fields survive
 * the round trip. The list owns its boxes and finds values by a linear search.
 */
#include "Tarnel.Lists.h"

#include <algorithm>

namespace tarnel {

void RaiseListIndexError(qsizetype index)
{
    throw EListError(QStringLiteral("List index out of bounds (%1)").arg(index));
}

QString ListToCommaText(const QStringList& fields)
{
    // Unquoted, a single empty field would give an empty text, which reads back as no fields at
    // all. Two empty fields need no quotes: "," reads back as two.
    if (fields.size() == 1 && fields[0].isEmpty())
        return QStringLiteral("\"\"");
    QStringList out;
    out.reserve(fields.size());
    for (const QString& field : fields) {
        const bool quote = std::any_of(field.cbegin(), field.cend(), [](QChar c) {
            return c.unicode() <= ' ' || c == QLatin1Char('"') || c == QLatin1Char(',');
        });
        // For example, a "b" is written as "a ""b""".
        if (quote)
            out << QLatin1Char('"') + QString(field).replace(QLatin1String("\""), QLatin1String("\"\""))
                       + QLatin1Char('"');
        else
            out << field;
    }
    return out.join(QLatin1Char(','));
}

QStringList CommaTextToList(const QString& text)
{
    QStringList fields;
    const qsizetype n = text.size();
    // NUL is not counted as blank: it ends the parsing in the loop below.
    auto isBlank = [&](qsizetype i) { return i < n && text[i].unicode() >= 1 && text[i].unicode() <= ' '; };
    qsizetype i = 0;
    while (isBlank(i))
        ++i;
    while (i < n && text[i].unicode() != 0) {
        QString field;
        if (text[i] == QLatin1Char('"')) {
            // Up to the closing quote, a doubled quote standing for one; an unclosed quote runs to the end.
            ++i;
            while (i < n) {
                if (text[i] == QLatin1Char('"')) {
                    if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
                        field += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        } else {
            const qsizetype start = i;
            while (i < n && text[i].unicode() > ' ' && text[i] != QLatin1Char(','))
                ++i;
            field = text.mid(start, i - start);
        }
        fields << field;
        while (isBlank(i))
            ++i;
        if (i < n && text[i] == QLatin1Char(',')) {
            // A comma at the very end still announces a field, so "a," gives "a" and an empty
            // text. The loop would stop before adding it.
            if (i + 1 == n)
                fields << QString();
            do
                ++i;
            while (isBlank(i));
        }
    }
    return fields;
}

int TInt64List::Add(int64_t value)
{
    return AddObject(std::make_unique<TInt64Object>(value));
}

int TInt64List::AddObject(std::unique_ptr<TInt64Object> object)
{
    m_items.push_back(std::move(object));
    return Count() - 1;
}

int TInt64List::IndexOf(int64_t value) const
{
    for (int i = 0; i < Count(); ++i)
        if (m_items[i]->Value() == value)
            return i;
    return -1;
}

// The reference stays valid while further values are added, since the vector moves only the
// pointers and not the boxes. Clear destroys the boxes.
TInt64Object& TInt64List::Items(int index) const
{
    if (index < 0 || index >= Count())
        RaiseListIndexError(index);
    return *m_items[index];
}

}  // namespace tarnel
