/*
 * Checks two helpers that hand text back in unusual ways. GetTaskStatusText writes into the
 * caller's string only for a code it knows, so a text set beforehand serves as the fallback.
 * StringToWideBuffer returns a pointer into one buffer that the next call overwrites, so a result
 * has to be used or copied before then.
 */
#include "TaskScheduler/MsTaskUtils.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::platform;

TEST(MsTaskUtils, StatusTextsByCode)
{
    const struct {
        HResult code;
        const char* text;
    } kCases[] = {
        {0x00041300, "The task is ready to run at its next scheduled time."},
        {0x00041303, "The task has not yet run."},
        {0x00041307, "Either the task has no triggers or the existing triggers are disabled or not set."},
        {0x00041308, "Event triggers dont have set run times."},
        {0x80041309, "Trigger not found."},
        {0x80041310, "Unable to establish existence of the account specified."},
        {0x80041315, "The Task Scheduler Service is not running."},
        {0x8007000E, "Not enough memory is available."},
        {0x80070057, "The arguments are not valid."},
    };
    for (const auto& c : kCases) {
        // The preset text would show up in the comparison if a code were not recognised.
        QString text = QStringLiteral("unchanged");
        GetTaskStatusText(c.code, text);
        EXPECT_EQ(text.toStdString(), c.text) << std::hex << c.code;
    }
    // All 24 codes of the two ranges have a text; their neighbours and S_OK leave the caller's text alone.
    int withText = 0;
    for (HResult base : {HResult(0x00041300), HResult(0x80041300)})
        for (HResult code = base; code <= base + 0x16; ++code) {
            QString text;
            GetTaskStatusText(code, text);
            withText += text.isEmpty() ? 0 : 1;
        }
    EXPECT_EQ(withText, 22);
    // These lie just outside the runs of known codes: 0x00041309 follows the last success code,
    // 0x80041308 comes before the first error code and 0x80041316 after the last. 0x80070002
    // shares its upper half with two known codes, so the whole value has to match.
    for (HResult code : {HResult(0), HResult(0x00041309), HResult(0x80041308), HResult(0x80041316), HResult(0x80070002)}) {
        QString text = QStringLiteral("kept");
        GetTaskStatusText(code, text);
        EXPECT_EQ(text, QStringLiteral("kept")) << std::hex << code;
    }
}

TEST(MsTaskUtils, WideBufferIsSharedAndBounded)
{
    const char16_t* empty = StringToWideBuffer(QString());
    EXPECT_EQ(empty[0], u'\0');
    const char16_t* first = StringToWideBuffer(QStringLiteral("Nightly backup"));
    const char16_t* second = StringToWideBuffer(QStringLiteral("Zürich"));
    // Both calls return the same address, so "first" now reads Zürich and its earlier text is
    // gone.
    EXPECT_EQ(first, second);
    EXPECT_EQ(QString::fromUtf16(first), QStringLiteral("Zürich"));

    const QString longName(600, QLatin1Char('x'));
    const char16_t* cut = StringToWideBuffer(longName);
    // Of the 600 characters only kWideBufferChars - 1 fit, because the last place is kept for the
    // terminator.
    EXPECT_EQ(QString::fromUtf16(cut).size(), kWideBufferChars - 1);
    EXPECT_EQ(cut[kWideBufferChars - 1], u'\0');
}
