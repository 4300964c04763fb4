// Saved query parameters: a parameter block read from a stream, written again in the same layout and read
// back, gives the same parameters; names stay distinct ignoring case, and a short block keeps what it read.
#include "FuzzSupport.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Lists.Params.h"
#include "Tarnel.Streams.h"

#include <QBuffer>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

using namespace tarnel;

namespace {

// Appends four bytes, low byte first whatever the host's byte order: 258 becomes 02 01 00 00.
// Counts, lengths and integer values all go through here.
void PutInteger(QByteArray& out, int32_t v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

void PutDouble(QByteArray& out, double d)
{
    // Copying the bits instead of converting the number keeps the sign of zero and the payload of
    // a NaN.
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char b[8];
    qToLittleEndian(bits, b);
    out.append(b, 8);
}

// The length prefix is one more than the number of text bytes: "abc" gives 4, then three bytes. An
// empty text gives 1, then a single zero byte, so at least one byte follows each prefix.
void PutString(QByteArray& out, const QString& s)
{
    const QByteArray bytes = ToWindows1252(s);
    PutInteger(out, static_cast<int32_t>(bytes.size() + 1));
    out.append(bytes.isEmpty() ? QByteArray(1, '\0') : bytes);
}

// Fraction of a day: 06:00 is 21600000 ms, which gives 0.25. An invalid time becomes NaN, because
// any ordinary number would read as a real time.
double DelphiTime(const QTime& t)
{
    return t.isValid() ? t.msecsSinceStartOfDay() / 86400000.0 : std::numeric_limits<double>::quiet_NaN();
}

// The layout the reader takes, written from the loaded list.
QByteArray WriteBlock(const TParamList& list)
{
    QByteArray out;
    PutInteger(out, 1);
    PutInteger(out, list.Count());
    for (int i = 0; i < list.Count(); ++i) {
        const TParamListItem& p = *list.Items(i);
        PutString(out, p.Name);
        PutString(out, p.DisplayName);
        PutString(out, p.Category);
        PutString(out, p.Comment);
        PutInteger(out, static_cast<uint8_t>(p.DataType));
        // Flag byte: 1 means no value, and the value's bytes are then left out altogether; the two
        // calculated fields follow either way.
        out.append(p.Value.isValid() ? '\0' : '\1');
        if (p.Value.isValid()) {
            switch (p.DataType) {
            case TFieldType::ftInteger:
                PutInteger(out, p.Value.value<qint32>());
                break;
            case TFieldType::ftLargeint:
                // Takes four bytes, just like ftInteger, so only the low 32 bits of the qint64 are
                // written.
                PutInteger(out, static_cast<int32_t>(p.Value.value<qint64>()));
                break;
            case TFieldType::ftFloat:
                PutDouble(out, p.Value.toDouble());
                break;
            case TFieldType::ftDate: {
                // The variant can be valid while the date inside it is not. That case is written
                // as NaN under flag 0, which keeps it distinct from a missing value. A valid date
                // is written as its midnight.
                const QDate d = p.Value.toDate();
                PutDouble(out, d.isValid() ? DateTimeToDelphi(QDateTime(d, QTime(0, 0)))
                                           : std::numeric_limits<double>::quiet_NaN());
                break;
            }
            case TFieldType::ftTime:
                PutDouble(out, DelphiTime(p.Value.toTime()));
                break;
            case TFieldType::ftDateTime: {
                const QDateTime t = p.Value.toDateTime();
                PutDouble(out, t.isValid() ? DateTimeToDelphi(t) : std::numeric_limits<double>::quiet_NaN());
                break;
            }
            default:
                PutString(out, p.Value.toString());
                break;
            }
        }
        PutInteger(out, p.CalculatedType);
        PutInteger(out, p.CalculatedValue);
    }
    return out;
}

// Types are compared first because QVariant's own == converts between numeric types, so an integer
// 1 would equal a double 1.0. Doubles are compared by their bits, which tells 0.0 from -0.0; two
// NaNs count as equal whatever their payload.
bool SameValue(const QVariant& a, const QVariant& b)
{
    if (a.isValid() != b.isValid() || a.typeId() != b.typeId())
        return false;
    if (a.typeId() == QMetaType::Double) {
        const double x = a.toDouble(), y = b.toDouble();
        return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    }
    return a == b;
}

void CheckList(const TParamList& list)
{
    for (int i = 0; i < list.Count(); ++i) {
        FUZZ_CHECK(list.Items(i)->Owner == &list, "");
        // One name yields one index, so two items with the same name cannot both pass.
        FUZZ_CHECK(list.IndexOf(list.Items(i)->Name) == i, fuzz::Show(list.Items(i)->Name));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes = fuzz::Bytes(data, size);
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    TParamList first;
    // A block that ends early goes on to the checks below with the items it has. Any other
    // ETarnelError must leave the list empty and ends the run. Other exception types are not
    // caught here.
    try {
        first.LoadFromStream(stream);
    } catch (const ETNLEndOfStream&) {
        // what was read before the end stays
    } catch (const ETarnelError&) {
        FUZZ_CHECK(first.Count() == 0, "");
        return 0;
    }
    CheckList(first);

    QByteArray written = WriteBlock(first);
    QBuffer again(&written);
    again.open(QIODevice::ReadOnly);
    TParamList second;
    // Not guarded by a try: a block written from a loaded list has to load without an exception.
    second.LoadFromStream(again);
    FUZZ_CHECK(again.atEnd(), "the written block was not read to its end");
    // Checked before the loop, which uses the positions of the first list to index the second.
    FUZZ_CHECK(second.Count() == first.Count(),
               std::to_string(first.Count()) + " then " + std::to_string(second.Count()));
    for (int i = 0; i < first.Count(); ++i) {
        const TParamListItem& a = *first.Items(i);
        const TParamListItem& b = *second.Items(i);
        FUZZ_CHECK(a.Name == b.Name && a.DisplayName == b.DisplayName && a.Category == b.Category
                       && a.Comment == b.Comment,
                   fuzz::Show(a.Name));
        FUZZ_CHECK(a.DataType == b.DataType && a.CalculatedType == b.CalculatedType
                       && a.CalculatedValue == b.CalculatedValue,
                   fuzz::Show(a.Name));
        FUZZ_CHECK(SameValue(a.Value, b.Value),
                   fuzz::Show(a.Value.toString()) + " then " + fuzz::Show(b.Value.toString()));
    }

    // Passes the list through Assign and then AssignToParams; only the number of parameters is
    // compared at the end.
    TParamList copy;
    copy.Assign(first);
    TParams params;
    copy.AssignToParams(params);
    FUZZ_CHECK(params.size() == first.Count(), "");
    return 0;
}
