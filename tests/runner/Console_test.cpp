#include "DastrelConsole.h"
#include "DastrelEventHandler.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace tarnel::dastrel;

namespace {

// Captures console lines while it lives.
struct ConsoleCapture {
    QByteArray bytes;
    ConsoleCapture()
    {
        SetConsoleSink([this](const QByteArray& b) { bytes += b; });
    }
    ~ConsoleCapture() { SetConsoleSink({}); }
    // The text after the time stamp and its TAB of each line.
    QStringList texts() const
    {
        QStringList result;
        for (const QString& line : QString::fromLocal8Bit(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            result << line.section(QLatin1Char('\t'), 1);
        return result;
    }
};

} // namespace

TEST(ConsoleLine, TimeStampFollowsTheLocale)
{
    const QDateTime afternoon(QDate(2009, 4, 1), QTime(13, 5, 22, 17));
    const QDateTime midnight(QDate(2009, 4, 1), QTime(0, 0, 0, 0));
    const QDateTime justAfter(QDate(2009, 4, 1), QTime(0, 0, 0, 5));
    const struct {
        const char* locale;
        QDateTime when;
        const char* stamp;
    } kCases[] = {
        {"en_US", afternoon, "4/1/09 1:05:22\u202fPM:017"},
        {"de_DE", afternoon, "01.04.09 13:05:22:017"},
        {"de_DE", midnight, "01.04.09:000"}, // no time at exactly midnight
        {"de_DE", justAfter, "01.04.09 00:00:00:005"},
    };
    for (const auto& c : kCases) {
        const QString got = ConsoleTimeStamp(c.when, QLocale(QLatin1String(c.locale)));
        // Locale data differ in the blank before AM/PM; compare with plain blanks.
        EXPECT_EQ(got.simplified().replace(QChar(0x202F), QLatin1Char(' ')),
                  QString::fromUtf8(c.stamp).replace(QChar(0x202F), QLatin1Char(' ')))
            << c.locale;
        EXPECT_FALSE(got.contains(QLatin1String("UTC")) || got.contains(QLatin1String("GMT"))) << "no time zone";
    }
}

TEST(ConsoleLine, EveryLineIsStampTabText)
{
    ConsoleCapture console;
    WriteConsoleLog(QStringLiteral("hello"));
    static const QRegularExpression line(QStringLiteral("^[^\\t]+:\\d{3}\\thello\\n$"));
    EXPECT_TRUE(line.match(QString::fromLocal8Bit(console.bytes)).hasMatch()) << console.bytes.toStdString();
}

TEST(ConsoleLine, LinesOfOneSecondFollowAChangeOfLocale)
{
    // The stamp's date and time text is made once a second: a locale set within that second still counts.
    const struct {
        const char* locale;
        const char* stamp;
    } kCases[] = {
        {"de_DE", "^\\d\\d\\.\\d\\d\\.\\d\\d( \\d\\d:\\d\\d:\\d\\d)?:\\d{3}\\t"},
        {"en_US", "^\\d{1,2}/\\d{1,2}/\\d\\d( \\d{1,2}:\\d\\d:\\d\\d\\W[AP]M)?:\\d{3}\\t"},
        {"de_DE", "^\\d\\d\\.\\d\\d\\.\\d\\d( \\d\\d:\\d\\d:\\d\\d)?:\\d{3}\\t"},
    };
    for (const auto& c : kCases) {
        QLocale::setDefault(QLocale(QLatin1String(c.locale)));
        ConsoleCapture console;
        WriteConsoleLog(QStringLiteral("line"));
        const QString line = QString::fromLocal8Bit(console.bytes);
        EXPECT_TRUE(QRegularExpression(QLatin1String(c.stamp)).match(line).hasMatch()) << c.locale << ": "
                                                                                         << line.toStdString();
    }
    QLocale::setDefault(QLocale::system());
}

TEST(EventHandler, JoinsEntryTextsWithTabsAndCountsExportsByHundreds)
{
    ConsoleCapture console;
    TEventHandler handler;
    handler.DoLogEntry(nullptr, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    handler.DoLogEntry(nullptr, {QString(), QStringLiteral("x")}); // no TAB before the first non-empty text
    handler.DoLogEntry(nullptr, {});
    handler.DoStatus(nullptr, QStringLiteral("status"));
    bool abort = false;
    for (int v : {0, 1, 99, 100, 150, 200})
        handler.DoExportProgress(nullptr, v, 300, abort);
    EXPECT_FALSE(abort);
    EXPECT_EQ(console.texts(),
              (QStringList{QStringLiteral("a\tb\tc"), QStringLiteral("x"), QString(), QStringLiteral("status"),
                           QStringLiteral("Exported 100 records..."), QStringLiteral("Exported 200 records...")}));
}

// Control characters in a text (a fatal message over several lines, a name from a script or an answer) never
// start a line of their own: each becomes a blank, and every line has its one time stamp, as in the log file.
TEST(ConsoleLine, ControlCharactersInTextsBecomeBlanks)
{
    ConsoleCapture console;
    WriteConsoleLog(QStringLiteral("*** FATAL ERROR: first\r\nsecond\nthird\x7f\x01"
                                   "end"));
    TEventHandler handler;
    handler.DoLogEntry(nullptr, {QStringLiteral("Ping\r\n4/1/09 1:05:22 PM:017\tforged"), QStringLiteral("b\tc")});
    const QStringList lines = QString::fromLocal8Bit(console.bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << console.bytes.toStdString();
    static const QRegularExpression stamp(QStringLiteral("^[^\\t\\r]+:\\d{3}\\t"));
    for (const QString& line : lines)
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
    // The fields of an entry are still joined by TABs: only those inside a field are blanks.
    EXPECT_EQ(console.texts(), (QStringList{QStringLiteral("*** FATAL ERROR: first  second third  end"),
                                            QStringLiteral("Ping  4/1/09 1:05:22 PM:017 forged\tb c")}));
}
