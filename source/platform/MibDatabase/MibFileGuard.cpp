#include "MibFileGuard.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <array>
#include <vector>

namespace tarnel::platform {

namespace {

enum class TokenKind { Word, Number, String, Punct, End };

struct Token {
    TokenKind kind = TokenKind::End;
    QByteArrayView text;
    bool is(const char* s) const { return text == QByteArrayView(s); }
};

bool IsLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The MIB language's tokens: words, numbers, quoted strings and punctuation; comments run from "--" to the
// end of the line or to the next "--".
class Lexer {
public:
    explicit Lexer(const QByteArray& text) : m_text(text) {}

    Token next()
    {
        skipBlanksAndComments();
        const qsizetype size = m_text.size();
        if (m_pos >= size)
            return {};
        const qsizetype start = m_pos;
        const char c = m_text[m_pos];
        if (c == '"') {
            const qsizetype close = m_text.indexOf('"', m_pos + 1);
            m_pos = close < 0 ? size : close + 1;
            const qsizetype end = close < 0 ? size : close;
            return {TokenKind::String, QByteArrayView(m_text).sliced(start + 1, end - start - 1)};
        }
        if (IsLetter(c) || IsDigit(c)) {
            while (m_pos < size) {
                const char d = m_text[m_pos];
                if (d == '-' && m_pos + 1 < size && m_text[m_pos + 1] == '-')
                    break;
                if (!IsLetter(d) && !IsDigit(d) && d != '-' && d != '_')
                    break;
                ++m_pos;
            }
            const QByteArrayView word = QByteArrayView(m_text).sliced(start, m_pos - start);
            const bool number = std::all_of(word.begin(), word.end(), IsDigit);
            return {number ? TokenKind::Number : TokenKind::Word, word};
        }
        if (c == ':' && m_text.mid(m_pos, 3) == "::=") {
            m_pos += 3;
            return {TokenKind::Punct, QByteArrayView(m_text).sliced(start, 3)};
        }
        ++m_pos;
        return {TokenKind::Punct, QByteArrayView(m_text).sliced(start, 1)};
    }

private:
    void skipBlanksAndComments()
    {
        const qsizetype size = m_text.size();
        while (m_pos < size) {
            const char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                ++m_pos;
                continue;
            }
            if (c == '-' && m_pos + 1 < size && m_text[m_pos + 1] == '-') {
                m_pos += 2;
                while (m_pos < size && m_text[m_pos] != '\n' && m_text[m_pos] != '\r') {
                    if (m_text[m_pos] == '-' && m_pos + 1 < size && m_text[m_pos + 1] == '-') {
                        m_pos += 2;
                        break;
                    }
                    ++m_pos;
                }
                continue;
            }
            return;
        }
    }

    const QByteArray& m_text;
    qsizetype m_pos = 0;
};

// The macros whose value is an OID in braces, after the label they define.
bool DefinesAnOID(const Token& t)
{
    static const std::array<const char*, 9> kMacros = {
        "OBJECT-TYPE",    "OBJECT-IDENTITY",    "MODULE-IDENTITY",   "NOTIFICATION-TYPE",  "OBJECT-GROUP",
        "NOTIFICATION-GROUP", "MODULE-COMPLIANCE", "AGENT-CAPABILITIES", "TRAP-TYPE"};
    return std::any_of(kMacros.begin(), kMacros.end(), [&](const char* m) { return t.is(m); });
}

// Value labels begin with a lower-case letter; types and keywords with a capital.
bool IsLabel(QByteArrayView word)
{
    return !word.isEmpty() && word.front() >= 'a' && word.front() <= 'z';
}

struct Link {
    QByteArray parent; // empty: the value starts with a number
    int count = 0;     // sub-identifiers the definition adds below its parent
};

// The deepest chain of the file's own OID definitions; -1 when they refer to each other in a circle. A label
// defined more than once counts by its deepest definition, whichever one the parser takes. Walked with a stack
// of its own: a chain may be as long as the file.
int DeepestChain(const QHash<QByteArray, QList<Link>>& links)
{
    struct Frame {
        QByteArray label;
        qsizetype next = 0; // its definition under way
        int depth = 0;
    };
    QHash<QByteArray, int> depthOf;
    depthOf.reserve(links.size());
    QSet<QByteArray> onPath;
    std::vector<Frame> stack;
    int deepest = 0;
    for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
        if (depthOf.contains(it.key()))
            continue;
        stack.push_back({it.key()});
        onPath.insert(it.key());
        while (!stack.empty()) {
            Frame& f = stack.back();
            const QList<Link>& definitions = *links.constFind(f.label);
            if (f.next < definitions.size()) {
                const Link& l = definitions[f.next];
                if (links.contains(l.parent) && !depthOf.contains(l.parent)) {
                    if (onPath.contains(l.parent))
                        return -1;
                    onPath.insert(l.parent);
                    stack.push_back({l.parent});
                    continue;
                }
                // A parent from another module counts as one level.
                f.depth = std::max(f.depth, depthOf.value(l.parent, 1) + l.count);
                ++f.next;
                continue;
            }
            depthOf.insert(f.label, f.depth);
            deepest = std::max(deepest, f.depth);
            onPath.remove(f.label);
            stack.pop_back();
        }
    }
    return deepest;
}

} // namespace

QString CheckMibText(const QByteArray& text)
{
    if (text.size() > kMaxMibFileBytes)
        return QStringLiteral("it is larger than %1 bytes").arg(kMaxMibFileBytes);
    Lexer lexer(text);
    int depth = 0;
    QByteArrayView lastWords[2];
    QByteArray label;       // the label of the definition under way
    QByteArrayView dateKey; // LAST-UPDATED or REVISION, waiting for its text
    bool afterAssign = false;
    int valueDepth = -1; // inside an OID value: the depth of its braces
    bool valueFirst = false;
    Link value;
    QHash<QByteArray, QList<Link>> links;

    for (Token t = lexer.next(); t.kind != TokenKind::End; t = lexer.next()) {
        if (!dateKey.isEmpty()) {
            if (t.kind == TokenKind::String && t.text.isEmpty())
                return QStringLiteral("its %1 is empty").arg(QString::fromLatin1(dateKey));
            dateKey = {};
        }
        if (t.is("LAST-UPDATED") || t.is("REVISION"))
            dateKey = t.text;

        const int before = depth;
        if (t.is("{") || t.is("(")) {
            if (++depth > kMaxMibBracketDepth)
                return QStringLiteral("its brackets nest more than %1 deep").arg(kMaxMibBracketDepth);
        } else if (t.is("}") || t.is(")")) {
            depth = std::max(0, depth - 1);
        }

        if (valueDepth >= 0) {
            if (depth <= valueDepth) {
                if (!label.isEmpty())
                    links[label].append(value);
                label.clear();
                valueDepth = -1;
            } else if (before == valueDepth + 1 && (t.kind == TokenKind::Word || t.kind == TokenKind::Number)) {
                // The first is the parent (or the first number of an absolute value); every further name or
                // number is one level, a name's "(number)" inside it.
                if (valueFirst && t.kind == TokenKind::Word)
                    value.parent = t.text.toByteArray();
                else
                    ++value.count;
                valueFirst = false;
            }
            continue;
        }
        if (afterAssign) {
            afterAssign = false;
            if (t.is("{") && before == 0) {
                valueDepth = 0;
                valueFirst = true;
                value = {};
                continue;
            }
            // A type or a number: no OID of this label.
            label.clear();
        }
        if (depth != 0 || before != 0)
            continue;
        if (t.kind == TokenKind::Word) {
            if (DefinesAnOID(t) && IsLabel(lastWords[1]))
                label = lastWords[1].toByteArray();
            else if (t.is("IDENTIFIER") && lastWords[1] == QByteArrayView("OBJECT") && IsLabel(lastWords[0]))
                label = lastWords[0].toByteArray();
            lastWords[0] = lastWords[1];
            lastWords[1] = t.text;
        } else if (t.is("::=")) {
            afterAssign = true;
        }
    }
    const int deepest = DeepestChain(links);
    if (deepest < 0)
        return QStringLiteral("its OID definitions refer to each other in a circle");
    if (deepest > kMaxMibOidDepth)
        return QStringLiteral("its OID definitions nest more than %1 deep").arg(kMaxMibOidDepth);
    return {};
}

QString CheckMibFile(const QString& path)
{
    try {
        return CheckMibText(ReadLimitedFile(path, kMaxMibFileBytes));
    } catch (const EFileError& e) {
        return ExceptionMessage(e);
    }
}

} // namespace tarnel::platform
