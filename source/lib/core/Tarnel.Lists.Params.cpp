/*
 * Holds query parameters with unique names, ignoring case, and reads them from a binary block.
 * LoadFromStream takes version, count and then each item's fields in a fixed order, with ReadValue
 * choosing the reader by data type. Items reach the list through AddItem, which sets the owner but
 * checks no names, so Add and LoadFromStream each test for duplicates first. AssignToParams passes
 * the result on as plain parameters.
 */
#include "Tarnel.Lists.Params.h"

#include "Tarnel.Streams.h"

#include <QSet>

namespace tarnel {

namespace {

QVariant ReadValue(QIODevice& stream, TFieldType type)
{
    // Each case must consume exactly the bytes the value occupies, or all later fields are read
    // from the wrong place. Dates and times lie in the stream as doubles and are converted after
    // reading; a type without a case of its own is read as a string.
    switch (type) {
    case TFieldType::ftString:
        return ReadStreamString(stream);
    case TFieldType::ftInteger:
        return QVariant::fromValue<qint32>(ReadStreamInteger(stream));
    case TFieldType::ftLargeint:
        return QVariant::fromValue<qint64>(ReadStreamInteger(stream));
    case TFieldType::ftFloat:
        return ReadStreamDouble(stream);
    case TFieldType::ftDate:
        return DelphiToDate(ReadStreamDouble(stream));
    case TFieldType::ftTime:
        return DelphiToTime(ReadStreamDouble(stream));
    case TFieldType::ftDateTime:
        return DelphiToDateTime(ReadStreamDouble(stream));
    default:
        return ReadStreamString(stream);
    }
}

} // namespace

int TParamList::Add(const QString& name, const QString& displayName, const QString& category, const QString& comment,
                    const QVariant& value, TFieldType dataType, uint8_t calculatedType, int32_t calculatedValue)
{
    if (IndexOf(name) >= 0)
        return -1;
    auto item = std::make_unique<TParamListItem>();
    item->Name = name;
    item->DisplayName = displayName;
    item->Category = category;
    item->Comment = comment;
    item->Value = value;
    item->DataType = dataType;
    item->CalculatedType = calculatedType;
    item->CalculatedValue = calculatedValue;
    AddItem(std::move(item));
    return Count() - 1;
}

void TParamList::AddItem(std::unique_ptr<TParamListItem> item)
{
    item->Owner = this;
    m_items.push_back(std::move(item));
}

int TParamList::IndexOf(const QString& name) const
{
    for (int i = 0; i < Count(); ++i)
        if (m_items[static_cast<size_t>(i)]->Name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

void TParamList::Assign(const TParamList& source)
{
    if (&source == this)
        return;
    Clear();
    for (const auto& s : source.m_items) {
        // The copy also takes over the source's Owner pointer; AddItem then points it at this
        // list.
        auto copy = std::make_unique<TParamListItem>(*s);
        AddItem(std::move(copy));
    }
}

void TParamList::AssignToParams(TParams& params) const
{
    params.clear();
    for (const auto& item : m_items)
        params.append(TParam{item->Name, item->DataType, item->Value, item->DisplayName});
}

void TParamList::LoadFromStream(QIODevice& stream)
{
    // Checked before Clear, so a block of a later version leaves the present items untouched.
    if (ReadStreamInteger(stream) > 1)
        throw ETarnelError(QStringLiteral("You are attempting to open a file that was created with a later version of "
                                          "Tarnel. Please upgrade your Tarnel installation and try again."));
    Clear();
    // A negative count reads nothing. A count beyond the data ends at the stream's end with what was read
    // kept; nothing is allocated ahead, so a huge count costs no more than the bytes really there.
    const int32_t count = ReadStreamInteger(stream);
    QSet<QString> names; // folded; Add's own lookup would make a long block quadratic
    for (int32_t i = 0; i < count; ++i) {
        // The item joins the list only once all its fields are read. If the stream ends within it,
        // the exception discards this item and the earlier ones stay.
        auto item = std::make_unique<TParamListItem>();
        item->Name = ReadStreamString(stream);
        item->DisplayName = ReadStreamString(stream);
        item->Category = ReadStreamString(stream);
        item->Comment = ReadStreamString(stream);
        item->DataType = static_cast<TFieldType>(static_cast<uint8_t>(ReadStreamInteger(stream)));
        const bool isNull = ReadStreamBoolean(stream);
        // A null value has no bytes in the stream, so nothing may be read for it.
        item->Value = isNull ? QVariant() : ReadValue(stream, item->DataType);
        item->CalculatedType = static_cast<uint8_t>(ReadStreamInteger(stream));
        item->CalculatedValue = ReadStreamInteger(stream);
        const QString folded = item->Name.toCaseFolded();
        // The test comes after the whole item is read, so the stream already stands at the next
        // one. Of "Region" and "REGION" the first is kept.
        if (names.contains(folded))
            continue;
        names.insert(folded);
        AddItem(std::move(item));
    }
}

} // namespace tarnel
