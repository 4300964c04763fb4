#include "Tarnel.Lists.Params.h"

#include "Tarnel.Streams.h"

namespace tarnel {

namespace {

// The smallest parameter: four empty strings (5 bytes each), type, IsNull, calculated type and value.
constexpr qint64 kMinParamBytes = 4 * 5 + 4 + 1 + 4 + 4;

QVariant ReadValue(QIODevice& stream, TFieldType type)
{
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

}  // namespace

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
    if (ReadStreamInteger(stream) > 1)
        throw ETarnelError(QStringLiteral("You are attempting to open a file that was created with a later version of "
                                          "Tarnel. Please upgrade your Tarnel installation and try again."));
    Clear();
    const int32_t count = ReadStreamInteger(stream);
    if (count < 0 || count > StreamBytesLeft(stream) / kMinParamBytes)
        throw ETNLEndOfStream(QStringLiteral("Stream end reached"));
    for (int32_t i = 0; i < count; ++i) {
        const QString name = ReadStreamString(stream);
        const QString displayName = ReadStreamString(stream);
        const QString category = ReadStreamString(stream);
        const QString comment = ReadStreamString(stream);
        const auto dataType = static_cast<TFieldType>(static_cast<uint8_t>(ReadStreamInteger(stream)));
        const bool isNull = ReadStreamBoolean(stream);
        const QVariant value = isNull ? QVariant() : ReadValue(stream, dataType);
        const auto calculatedType = static_cast<uint8_t>(ReadStreamInteger(stream));
        const int32_t calculatedValue = ReadStreamInteger(stream);
        Add(name, displayName, category, comment, value, dataType, calculatedType, calculatedValue);
    }
}

}  // namespace tarnel
