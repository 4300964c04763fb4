/*
 * Checks the reading of binary streams: the header, the primitive values, dates stored as doubles,
 * and parameter lists built from all of these. Bytes assembles the input field by field, Reader
 * offers it as an open device, and the tests compare both the value read and the position reached.
 * The position matters because the fields carry no markers: a read that takes one byte too many or
 * too few shifts everything after it. Damaged and shortened input must end in a specific error
 * class, and a parameter list keeps the parameters it had read completely by then.
 */
#include "Tarnel.Lists.Params.h"
#include "Tarnel.Streams.h"

#include <QBuffer>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace tarnel;

namespace {

// Builds the bytes the product's main application writes.
struct Bytes {
    QByteArray data;
    // Numbers are stored with the low byte first whatever the machine's own order. The builder
    // returns itself so that fields can be chained in stream order.
    Bytes& i32(int32_t v)
    {
        char b[4];
        qToLittleEndian(v, b);
        data.append(b, 4);
        return *this;
    }
    // The cast keeps the bit pattern, so values above the signed range come out as the same four
    // bytes.
    Bytes& u32(uint32_t v) { return i32(static_cast<int32_t>(v)); }
    Bytes& f64(double v)
    {
        uint64_t bits;
        // Copies the bits into an integer of the same size so that the byte order can be set
        // without changing the value.
        std::memcpy(&bits, &v, 8);
        char b[8];
        qToLittleEndian(bits, b);
        data.append(b, 8);
        return *this;
    }
    Bytes& boolean(bool v)
    {
        data.append(v ? '\x01' : '\0');
        return *this;
    }
    // The count in front is the length plus one, though no terminator follows: "abc" becomes a 4
    // and three bytes.
    Bytes& str(const QByteArray& s)
    {
        // The empty string is the exception: a count of 1 is followed by one filler byte, so it
        // takes five bytes in all.
        if (s.isEmpty())
            return i32(1).raw("\0", 1);
        return i32(static_cast<int32_t>(s.size() + 1)).raw(s);
    }
    // Takes an explicit length so that zero bytes can be part of the data.
    Bytes& raw(const char* s, qsizetype n)
    {
        data.append(s, n);
        return *this;
    }
    Bytes& raw(const QByteArray& s)
    {
        data.append(s);
        return *this;
    }
    // Three fields of four bytes each, so a complete header ends at offset 12.
    Bytes& header(uint32_t format, int32_t version) { return u32(kTarnelStreamMagic).u32(format).i32(version); }
};

struct Reader {
    QBuffer buf;
    explicit Reader(const QByteArray& d)
    {
        // The data has to be set first, as QBuffer ignores setData once it is open. The buffer
        // keeps its own hold on the bytes, so a temporary may be passed in.
        buf.setData(d);
        buf.open(QIODevice::ReadOnly);
    }
};

// Reports the class of the error as well as its text. The first handler that matches wins, so the
// general ETarnelError stands last; further up it would also take any error derived from it.
// Errors of other types pass through and fail the test.
QString ErrorOf(const std::function<void()>& f, const char** cls)
{
    try {
        f();
    } catch (const ETNLEndOfStream& e) {
        *cls = "ETNLEndOfStream";
        return e.message();
    } catch (const ETNLBrokenStream& e) {
        *cls = "ETNLBrokenStream";
        return e.message();
    } catch (const ETarnelError& e) {
        *cls = "ETarnelError";
        return e.message();
    }
    *cls = "none";
    return {};
}

// Expected word for word both from the stream header and from a parameter block with too high a
// version.
const char* kLater = "You are attempting to open a file that was created with a later version of Tarnel. "
                     "Please upgrade your Tarnel installation and try again.";

} // namespace

// Runs the header reader with a highest known version of 3. Only versions above that are refused;
// -1 passes and is returned as it is. The cut header keeps 10 of 12 bytes, which ends in the
// middle of the version.
TEST(Streams, HeaderTable)
{
    constexpr uint32_t kFormat = 0x1234;
    const struct {
        const char* what;
        QByteArray bytes;
        int version; // expected when no error
        const char* cls;
        const char* message;
    } kCases[] = {
        {"version 0", Bytes().header(kFormat, 0).data, 0, "none", ""},
        {"version at max", Bytes().header(kFormat, 3).data, 3, "none", ""},
        {"negative version", Bytes().header(kFormat, -1).data, -1, "none", ""},
        {"version above max", Bytes().header(kFormat, 4).data, 0, "ETarnelError", kLater},
        {"bad magic", Bytes().u32(0x038A0410).u32(kFormat).i32(0).data, 0, "ETNLBrokenStream",
         "Unsupported stream format"},
        {"other format", Bytes().header(kFormat + 1, 0).data, 0, "ETNLBrokenStream", "Unexpected Tarnel stream format"},
        {"empty", QByteArray(), 0, "ETNLEndOfStream", "Stream end reached"},
        {"cut in version", Bytes().header(kFormat, 0).data.left(10), 0, "ETNLEndOfStream", "Stream end reached"},
    };
    for (const auto& c : kCases) {
        Reader r(c.bytes);
        r.buf.seek(r.buf.size()); // the header is read from offset 0 wherever the stream stands
        const char* cls = nullptr;
        // A value that no row expects, so a version that was never assigned cannot pass for a
        // result.
        int version = -100;
        const QString msg = ErrorOf([&] { version = ReadStreamHeader(r.buf, kFormat, 3); }, &cls);
        EXPECT_STREQ(cls, c.cls) << c.what;
        EXPECT_EQ(msg, QString::fromLatin1(c.message)) << c.what;
        // After an error no version was returned, so version and position are compared only for
        // the rows that succeed.
        if (std::strcmp(c.cls, "none") == 0) {
            EXPECT_EQ(version, c.version) << c.what;
            EXPECT_EQ(r.buf.pos(), 12) << c.what;
        }
    }
}

// A string count below 1 is invalid, because even the empty string has 1. A count of 5 needs four
// bytes, so three are too few, while the filler of an empty string may be any byte. The bytes E9
// and 80 must give é and €, which tells Windows-1252 from Latin-1, where 80 is a control
// character.
TEST(Streams, PrimitivesTable)
{
    const struct {
        const char* what;
        QByteArray bytes;
        std::function<QVariant(QIODevice&)> read;
        QVariant expected; // invalid: ETNLEndOfStream expected
        // Compared only for rows that succeed; the zeros in the failing rows are not checked.
        qint64 consumed;
    } kCases[] = {
        {"integer", Bytes().i32(-2).data, [](QIODevice& s) { return QVariant(ReadStreamInteger(s)); }, -2, 4},
        {"integer short",
         QByteArray("\x01\x02\x03", 3),
         [](QIODevice& s) { return QVariant(ReadStreamInteger(s)); },
         {},
         0},
        {"double", Bytes().f64(1.5).data, [](QIODevice& s) { return QVariant(ReadStreamDouble(s)); }, 1.5, 8},
        {"double short", Bytes().i32(0).data, [](QIODevice& s) { return QVariant(ReadStreamDouble(s)); }, {}, 0},
        {"boolean 0", QByteArray(1, '\0'), [](QIODevice& s) { return QVariant(ReadStreamBoolean(s)); }, false, 1},
        {"boolean 7", QByteArray(1, '\x07'), [](QIODevice& s) { return QVariant(ReadStreamBoolean(s)); }, true, 1},
        {"boolean none", QByteArray(), [](QIODevice& s) { return QVariant(ReadStreamBoolean(s)); }, {}, 0},
        {"string abc", Bytes().i32(4).raw("abc", 3).data, [](QIODevice& s) { return QVariant(ReadStreamString(s)); },
         QStringLiteral("abc"), 7},
        {"string empty", Bytes().i32(1).raw("X", 1).data, [](QIODevice& s) { return QVariant(ReadStreamString(s)); },
         QString(), 5},
        {"string 1252", Bytes().i32(3).raw("\xE9\x80", 2).data,
         [](QIODevice& s) { return QVariant(ReadStreamString(s)); }, QStringLiteral("\u00E9\u20AC"), 6},
        {"string count 0",
         Bytes().i32(0).raw("abc", 3).data,
         [](QIODevice& s) { return QVariant(ReadStreamString(s)); },
         {},
         0},
        {"string negative", Bytes().i32(-5).data, [](QIODevice& s) { return QVariant(ReadStreamString(s)); }, {}, 0},
        {"string past the end",
         Bytes().i32(0x7FFFFFFF).raw("abc", 3).data,
         [](QIODevice& s) { return QVariant(ReadStreamString(s)); },
         {},
         0},
        {"string one byte short",
         Bytes().i32(5).raw("abc", 3).data,
         [](QIODevice& s) { return QVariant(ReadStreamString(s)); },
         {},
         0},
        {"empty string without filler",
         Bytes().i32(1).data,
         [](QIODevice& s) { return QVariant(ReadStreamString(s)); },
         {},
         0},
        {"length 0", Bytes().i32(0).data, [](QIODevice& s) { return QVariant(ReadStreamLength(s)); }, {}, 0},
        {"length 9", Bytes().i32(9).data, [](QIODevice& s) { return QVariant(ReadStreamLength(s)); }, 9, 4},
    };
    for (const auto& c : kCases) {
        Reader r(c.bytes);
        if (!c.expected.isValid()) {
            try {
                c.read(r.buf);
                // Reached only if the read returned. It records the failure without throwing, so
                // the remaining rows still run.
                ADD_FAILURE() << c.what << ": no error";
            } catch (const ETNLEndOfStream& e) {
                EXPECT_EQ(e.message(), QStringLiteral("Stream end reached")) << c.what;
            }
            continue;
        }
        EXPECT_EQ(c.read(r.buf), c.expected) << c.what;
        EXPECT_EQ(r.buf.pos(), c.consumed) << c.what;
    }
}

// The whole part counts days from 30 December 1899 and the fraction is the time of day.
TEST(Streams, DelphiDates)
{
    EXPECT_EQ(DelphiToDateTime(0), QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
    EXPECT_EQ(DelphiToDateTime(39904.5), QDateTime(QDate(2009, 4, 1), QTime(12, 0)));
    // Below zero the fraction still counts forward from midnight: -1.25 is one day back and then a
    // quarter of a day on, so 6:00 on the 29th and not 18:00 on the 28th.
    EXPECT_EQ(DelphiToDateTime(-1.25), QDateTime(QDate(1899, 12, 29), QTime(6, 0)));
    // This lies about nine microseconds before midnight, which rounds to a full day. The carry has
    // to reach the date, or the time would be 24:00 on the 1st.
    EXPECT_EQ(DelphiToDateTime(2.9999999999), QDateTime(QDate(1900, 1, 2), QTime(0, 0)));
    EXPECT_EQ(DelphiToTime(0.75), QTime(18, 0));
    EXPECT_DOUBLE_EQ(DateTimeToDelphi(QDateTime(QDate(2009, 4, 1), QTime(12, 0))), 39904.5);
    // The way back must also treat sign and fraction separately; plain addition would give -0.75.
    EXPECT_DOUBLE_EQ(DateTimeToDelphi(QDateTime(QDate(1899, 12, 29), QTime(6, 0))), -1.25);
    // NaN stands for no date and must not be turned into a day count.
    EXPECT_FALSE(DelphiToDateTime(std::nan("")).isValid());
}

TEST(ParamList, BlockWithEveryValueKindAndANull)
{
    Bytes b;
    // Version 1, then the number of parameters that follow. The count includes the duplicate that
    // the list will drop.
    b.i32(1).i32(10);
    // Appends one parameter in stream order: four strings, the type, the null flag, the value and
    // the two calculation fields. The callback writes the value because its form depends on the
    // type.
    auto param = [&](const char* name, int type, bool isNull, const std::function<void()>& value, int calcType = 0,
                     int calcValue = 0) {
        b.str(name).str(QByteArray("Label ") + name).str("Cat").str("").i32(type).boolean(isNull);
        // A null parameter has no value bytes at all; the calculation fields follow the flag
        // directly.
        if (!isNull)
            value();
        b.i32(calcType).i32(calcValue);
    };
    param("S", 1, false, [&] { b.str("text"); });
    param("I", 3, false, [&] { b.i32(-7); });
    param("L", 25, false, [&] { b.i32(123456); });
    param("F", 6, false, [&] { b.f64(2.5); });
    param(
        "D", 9, false, [&] { b.f64(39904.0); }, 3, -7);
    param("T", 10, false, [&] { b.f64(0.5); });
    param(
        "DT", 11, false, [&] { b.f64(39904.25); }, 0x104, 2); // the low byte of the type is kept
    param("SI", 2, false, [&] { b.str("12"); });              // any other type: a string
    param("N", 9, true, [] {});
    param("s", 1, false, [&] { b.str("dropped"); }); // same name ignoring case
    b.i32(99);                                       // what follows the block stays unread
    Reader r(b.data);
    TParamList list;
    list.LoadFromStream(r.buf);
    // Reading 99 proves that the loader took exactly ten parameters, including all bytes of the
    // dropped duplicate.
    EXPECT_EQ(ReadStreamInteger(r.buf), 99);
    ASSERT_EQ(list.Count(), 9);
    const struct {
        const char* name;
        TFieldType type;
        QVariant value;
    } kExpected[] = {
        {"S", TFieldType::ftString, QStringLiteral("text")},
        {"I", TFieldType::ftInteger, QVariant::fromValue<qint32>(-7)},
        {"L", TFieldType::ftLargeint, QVariant::fromValue<qint64>(123456)},
        {"F", TFieldType::ftFloat, 2.5},
        {"D", TFieldType::ftDate, QDate(2009, 4, 1)},
        {"T", TFieldType::ftTime, QTime(12, 0)},
        {"DT", TFieldType::ftDateTime, QDateTime(QDate(2009, 4, 1), QTime(6, 0))},
        {"SI", TFieldType::ftSmallint, QStringLiteral("12")},
        {"N", TFieldType::ftDate, QVariant()},
    };
    for (int i = 0; i < 9; ++i) {
        const TParamListItem* item = list.Items(i);
        EXPECT_EQ(item->Name, QLatin1String(kExpected[i].name));
        EXPECT_EQ(item->DisplayName, QStringLiteral("Label ") + QLatin1String(kExpected[i].name));
        EXPECT_EQ(item->Category, QStringLiteral("Cat"));
        EXPECT_EQ(item->Comment, QString());
        EXPECT_EQ(item->DataType, kExpected[i].type) << kExpected[i].name;
        EXPECT_EQ(item->Value, kExpected[i].value) << kExpected[i].name;
        // QVariant can call numbers of different types equal, so the stored type is compared on
        // its own.
        EXPECT_EQ(item->Value.metaType(), kExpected[i].value.metaType()) << kExpected[i].name;
        EXPECT_EQ(item->Owner, &list);
    }
    EXPECT_EQ(list.Items(4)->CalculatedType, 3);
    EXPECT_EQ(list.Items(4)->CalculatedValue, -7);
    // Written as 0x104, of which the low byte leaves 4.
    EXPECT_EQ(list.Items(6)->CalculatedType, 4);
    EXPECT_FALSE(list.Items(8)->Value.isValid());

    TParams params;
    list.AssignToParams(params);
    ASSERT_EQ(params.size(), 9);
    // The null parameter keeps its place and its type, only without a value.
    EXPECT_EQ(params[8].Name, QStringLiteral("N"));
    EXPECT_EQ(params[8].DataType, TFieldType::ftDate);
    EXPECT_FALSE(params[8].Value.isValid());
    EXPECT_EQ(params[0].DisplayName, QStringLiteral("Label S"));

    TParamList copy;
    // This entry must be gone afterwards: Assign replaces the content and does not add to it.
    copy.Add(QStringLiteral("old"), {}, {}, {}, {}, TFieldType::ftString, 0, 0);
    copy.Assign(list);
    ASSERT_EQ(copy.Count(), 9);
    EXPECT_EQ(copy.Items(3)->Value, 2.5);
    // The copied items belong to the new list, so they are separate objects and not the ones of
    // the source.
    EXPECT_EQ(copy.Items(3)->Owner, &copy);
    EXPECT_EQ(copy.IndexOf(QStringLiteral("dt")), 6);
    EXPECT_EQ(copy.IndexOf(QStringLiteral("none")), -1);
    // Clashes with "I", since names are compared without case. Add signals this by -1 and raises
    // nothing.
    EXPECT_EQ(copy.Add(QStringLiteral("i"), {}, {}, {}, 1, TFieldType::ftInteger, 0, 0), -1);
}

TEST(ParamList, LaterVersionAndShortBlocks)
{
    {
        // Version 2 with an empty list: the version alone is enough to refuse the block.
        Reader r(Bytes().i32(2).i32(0).data);
        TParamList list;
        try {
            list.LoadFromStream(r.buf);
            ADD_FAILURE() << "no error";
        } catch (const ETarnelError& e) {
            EXPECT_EQ(e.message(), QLatin1String(kLater));
        }
    }
    {
        // A count far beyond the bytes left ends at the data's end; nothing is allocated ahead.
        Reader r(Bytes().i32(1).i32(0x7FFFFFFF).data);
        TParamList list;
        EXPECT_THROW(list.LoadFromStream(r.buf), ETNLEndOfStream);
        EXPECT_EQ(list.Count(), 0);
    }
    {
        // A negative count reads no parameter and is no error; the stream stays where the count ended.
        Reader r(Bytes().i32(1).i32(-4).str("A").data);
        TParamList list;
        // Loading clears the list even when the block brings no parameter.
        list.Add(QStringLiteral("old"), {}, {}, {}, {}, TFieldType::ftString, 0, 0);
        list.LoadFromStream(r.buf);
        EXPECT_EQ(list.Count(), 0);
        // Four bytes of version and four of count; the string after them is left alone.
        EXPECT_EQ(r.buf.pos(), 8);
    }
    {
        // A block shorter than its count keeps the parameters it holds.
        Bytes b;
        b.i32(1).i32(5);
        b.str("A").str("").str("").str("").i32(3).boolean(false).i32(5).i32(0).i32(0);
        b.str("B").str("").str("").str("").i32(1).boolean(false).str("x").i32(0).i32(0);
        Reader r(b.data);
        TParamList list;
        // The count promises five, the data holds two, so the end is met at the start of the
        // third.
        EXPECT_THROW(list.LoadFromStream(r.buf), ETNLEndOfStream);
        ASSERT_EQ(list.Count(), 2);
        EXPECT_EQ(list.Items(1)->Value, QStringLiteral("x"));
    }
    {
        // Cut inside the second parameter: the first stays.
        Bytes b;
        b.i32(1).i32(2);
        b.str("A").str("").str("").str("").i32(3).boolean(false).i32(5).i32(0).i32(0);
        b.str("B").str("").str("").str("").i32(3).boolean(false).i32(5).i32(0).i32(0);
        // The last eight bytes are the two calculation fields, so the cut falls inside the first
        // of them. The value of "B" was complete by then, yet a parameter joins the list only
        // after its last field.
        b.data.chop(6);
        Reader r(b.data);
        TParamList list;
        EXPECT_THROW(list.LoadFromStream(r.buf), ETNLEndOfStream);
        ASSERT_EQ(list.Count(), 1);
        EXPECT_EQ(list.Items(0)->Value, QVariant::fromValue<qint32>(5));
    }
}

TEST(ParamList, LongBlockLoadsWithDuplicatesDropped)
{
    // Every name twice, the second time in other letter case: a lookup per parameter that walks the list
    // makes a block this size take minutes.
    constexpr int kNames = 100000;
    Bytes b;
    b.i32(1).i32(2 * kNames);
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < kNames; ++i) {
            const QByteArray name = (pass == 0 ? "p" : "P") + QByteArray::number(i);
            // The value is the number of the pass, so it tells which of the two parameters of a
            // name was kept: 0 for the first, 1 for the second.
            b.str(name).str("").str("").str("").i32(3).boolean(false).i32(pass).i32(0).i32(0);
        }
    Reader r(b.data);
    TParamList list;
    list.LoadFromStream(r.buf);
    ASSERT_EQ(list.Count(), kNames);
    EXPECT_EQ(list.Items(kNames - 1)->Name, QStringLiteral("p99999"));
    EXPECT_EQ(list.Items(kNames - 1)->Value, QVariant::fromValue<qint32>(0)) << "the first of a name stays";
    // The dropped half has been read to its end as well; otherwise whatever follows a block would
    // be misread.
    EXPECT_EQ(r.buf.pos(), b.data.size());
}
