// SQL script splitter: statements split from a script, written back one per line with the terminator on a
// line of its own, split again into the same statements at the lines expected. SET TERM is applied as the
// script runner does.
#include "FirebirdClient/FbScript.h"
#include "FuzzSupport.h"
#include "Tarnel.Encoding.h"

#include <QRegularExpression>

using tarnel::platform::FbScriptParseError;
using tarnel::platform::FbScriptParser;
using tarnel::platform::FbScriptStatement;

namespace {

struct Split {
    std::vector<FbScriptStatement> statements;
    std::vector<QString> terminators; // the terminator in force after each statement
    bool complete = false;            // false: a parse error or a SET TERM without a terminator ended it
};

Split SplitScript(const QString& script)
{
    static const QRegularExpression setTerm(QStringLiteral("^SET\\s+TERM(?:\\s+(\\S+))?\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    Split out;
    FbScriptParser parser(script);
    try {
        FbScriptStatement s;
        while (parser.next(s)) {
            out.statements.push_back(s);
            const auto m = setTerm.match(s.text);
            if (m.hasMatch()) {
                if (m.captured(1).isEmpty())
                    return out;
                parser.setTerminator(m.captured(1));
            }
            out.terminators.push_back(parser.terminator());
        }
        out.complete = true;
    } catch (const FbScriptParseError&) {
    }
    return out;
}

// A terminator that a comment or a string could swallow cannot be put on a line of its own.
bool PlainTerminator(const QString& t)
{
    return !t.contains(QLatin1Char('\'')) && !t.contains(QLatin1Char('"')) && !t.contains(QLatin1Char('-'))
           && !t.contains(QLatin1Char('/')) && !t.contains(QLatin1Char('*'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString script = tarnel::DecodeFileText(tarnel::fuzz::Bytes(data, size));
    const Split first = SplitScript(script);

    const qsizetype lines = script.count(QLatin1Char('\n'));
    int lastLine = 0;
    for (const FbScriptStatement& s : first.statements) {
        FUZZ_CHECK(s.line >= lastLine && s.line <= lines, std::to_string(s.line));
        FUZZ_CHECK(s.text == s.text.trimmed(), tarnel::fuzz::Show(s.text));
        lastLine = s.line;
    }
    if (!first.complete)
        return 0;

    QString rejoined;
    QString terminator = QStringLiteral(";");
    for (size_t i = 0; i < first.statements.size(); ++i) {
        if (!PlainTerminator(terminator))
            return 0;
        rejoined += first.statements[i].text + QLatin1Char('\n') + terminator + QLatin1Char('\n');
        terminator = first.terminators[i];
    }
    const Split second = SplitScript(rejoined);
    FUZZ_CHECK(second.complete, tarnel::fuzz::Show(rejoined));
    FUZZ_CHECK(second.statements.size() == first.statements.size(), std::to_string(first.statements.size())
                                                                        + " statements, then "
                                                                        + std::to_string(second.statements.size()));
    // Each statement starts a line of its own there, so its line number is known too.
    int expectedLine = 0;
    for (size_t i = 0; i < first.statements.size(); ++i) {
        const FbScriptStatement& s = second.statements[i];
        FUZZ_CHECK(s.text == first.statements[i].text,
                   tarnel::fuzz::Show(first.statements[i].text) + "\n---\n" + tarnel::fuzz::Show(s.text));
        const int line = expectedLine + (s.text.isEmpty() ? 1 : 0);
        FUZZ_CHECK(s.line == line, std::to_string(s.line) + " instead of " + std::to_string(line));
        expectedLine += static_cast<int>(s.text.count(QLatin1Char('\n'))) + 2;
    }
    return 0;
}
