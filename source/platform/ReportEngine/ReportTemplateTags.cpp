/*
 * Scans the raw bytes of a report template for tags and builds a tree of elements from them,
 * passing over the text in between. ParseTemplateTags hands the bytes to TagParser, whose single
 * position m_at moves forward as its helpers consume names, attributes and closing marks. A stack
 * of the elements still open decides where a new one is attached. An attribute value is first cut
 * out as bytes and then decoded by DecodeAttribute. Refusals go through RefuseTemplate, whose
 * exception frees the partial tree on its way out.
 */
#include "ReportTemplateTags.h"

#include "ReportTemplate.h"
#include "Tarnel.Encoding.h"

#include <cstring>

namespace tarnel::platform {

void RefuseTemplate(const QString& why)
{
    throw EReportTemplateError(QStringLiteral("The report template cannot be read: %1").arg(why));
}

namespace {

// An attribute's text: its bytes decoded by the attribute's encoding (UTF-8 for the "UTF8" attributes; else
// UTF-8 when every run of bytes is valid UTF-8, Windows-1252 otherwise), and its references, numeric or named,
// as the characters they name, apart from that encoding (128 to 159 as Windows-1252 characters, as HTML has it).
QString DecodeAttribute(const QByteArray& name, const QByteArray& raw)
{
    // Byte runs and references are kept apart because the encoding is known only once the last run
    // has been checked, and it must not touch the references.
    struct Piece {
        QByteArray Bytes;
        char32_t Code = 0; // a reference; 0 for a run of bytes
    };
    QList<Piece> pieces;
    for (qsizetype i = 0; i < raw.size();) {
        const qsizetype amp = raw.indexOf('&', i);
        // A run reaches up to the next "&" or, when there is none, to the end of the text.
        if (amp != i) {
            const qsizetype end = amp < 0 ? raw.size() : amp;
            pieces << Piece{raw.mid(i, end - i)};
            i = end;
            continue;
        }
        const qsizetype semi = raw.indexOf(';', i);
        // At most 11 characters may stand between "&" and ";", which is room enough for "#x10FFFF"
        // or "#1114111". The limit keeps a stray "&" from swallowing text up to some distant
        // semicolon.
        if (semi < 0 || semi - i > 12)
            RefuseTemplate(QStringLiteral("a broken character reference"));
        const QByteArray ref = raw.mid(i + 1, semi - i - 1);
        i = semi + 1;
        char32_t code = 0;
        if (ref == "amp")
            code = '&';
        else if (ref == "lt")
            code = '<';
        else if (ref == "gt")
            code = '>';
        else if (ref == "quot")
            code = '"';
        else if (ref == "apos")
            code = '\'';
        else if (ref.startsWith('#')) {
            bool ok = false;
            code =
                ref.startsWith("#x") || ref.startsWith("#X") ? ref.mid(2).toUInt(&ok, 16) : ref.mid(1).toUInt(&ok, 10);
            // Zero is refused here because Piece uses a Code of 0 to mark a run of bytes.
            if (!ok || code == 0 || code > 0x10FFFF)
                RefuseTemplate(QStringLiteral("a broken character reference"));
            // Surrogates are not characters on their own, so the replacement character takes their
            // place.
            if (code >= 0xD800 && code <= 0xDFFF)
                code = 0xFFFD;
            // As a browser reads them: the templates of the Windows programs mean Windows-1252 (&#128; is the euro).
            if (code >= 0x80 && code <= 0x9F)
                code = FromWindows1252(QByteArray(1, char(code))).at(0).unicode();
        } else {
            RefuseTemplate(QStringLiteral("an unknown entity"));
        }
        pieces << Piece{{}, code};
    }
    bool utf8 = name.endsWith("UTF8") || name.endsWith("UTF8W");
    if (!utf8) {
        utf8 = true;
        // One invalid run switches the whole value to Windows-1252, so a text never mixes two
        // encodings. Runs are checked singly: a byte C3 followed by "&#169;" is an incomplete
        // sequence and makes the value Windows-1252.
        for (const Piece& p : std::as_const(pieces))
            if (!p.Code && !IsValidUtf8(p.Bytes))
                utf8 = false;
    }
    QString text;
    text.reserve(raw.size());
    for (const Piece& p : std::as_const(pieces)) {
        if (p.Code)
            text += QString::fromUcs4(&p.Code, 1);
        else
            text += utf8 ? QString::fromUtf8(p.Bytes) : FromWindows1252(p.Bytes);
    }
    return text;
}

class TagParser {
public:
    explicit TagParser(const QByteArray& xml) : m_xml(xml) {}

    std::unique_ptr<TemplateElement> parse()
    {
        // The stack only borrows its pointers. The elements belong to root or to their parent's
        // Children, and they stay at their address when those vectors grow.
        std::vector<TemplateElement*> stack;
        std::unique_ptr<TemplateElement> root;
        while (m_at < m_xml.size()) {
            // Text between tags is never stored, since the search jumps straight to the next "<".
            const qsizetype lt = m_xml.indexOf('<', m_at);
            if (lt < 0)
                break;
            m_at = lt + 1;
            if (at('?')) {
                skipPast("?>");
            } else if (m_xml.mid(m_at, 3) == "!--") {
                skipPast("-->");
            } else if (m_xml.mid(m_at, 8) == "![CDATA[") {
                skipPast("]]>");
            } else if (at('!')) {
                RefuseTemplate(QStringLiteral("it declares a DTD or an entity"));
            } else if (at('/')) {
                ++m_at;
                const QByteArray name = readName();
                skipPast(">");
                if (stack.empty() || stack.back()->Name != name)
                    RefuseTemplate(QStringLiteral("the end tag </%1> does not match").arg(QString::fromLatin1(name)));
                // Closing the root ends the parse, so bytes after it are not looked at.
                stack.pop_back();
                if (stack.empty())
                    return root;
            } else {
                auto e = std::make_unique<TemplateElement>();
                e->Name = readName();
                if (e->Name.isEmpty())
                    RefuseTemplate(QStringLiteral("a tag without a name"));
                const bool selfClosing = readAttributes(*e);
                // The plain pointer is taken before the move below empties e, as it is still
                // needed for the stack.
                TemplateElement* raw = e.get();
                if (stack.empty()) {
                    if (root)
                        RefuseTemplate(QStringLiteral("a second root element"));
                    root = std::move(e);
                } else {
                    stack.back()->Children.push_back(std::move(e));
                }
                if (!selfClosing) {
                    // Only elements left open take a place on the stack: with 256 of them open, a
                    // further one is refused, which bounds the depth of the tree.
                    if (stack.size() >= size_t(kMaxTemplateDepth))
                        RefuseTemplate(QStringLiteral("elements nested too deeply"));
                    stack.push_back(raw);
                } else if (stack.empty()) {
                    return root;
                }
            }
        }
        // Input without a single element ends here too, as does input that stops inside an open
        // one.
        RefuseTemplate(QStringLiteral("the root element is not closed"));
    }

private:
    bool at(char c) const { return m_at < m_xml.size() && m_xml[m_at] == c; }
    void skipSpace()
    {
        while (m_at < m_xml.size() && IsTemplateSpace(m_xml[m_at]))
            ++m_at;
    }
    // Moves to just behind the next occurrence of end, searching from m_at, and refuses the
    // template when there is none.
    void skipPast(const char* end)
    {
        const qsizetype i = m_xml.indexOf(end, m_at);
        if (i < 0)
            RefuseTemplate(QStringLiteral("a tag is not closed"));
        m_at = i + qsizetype(strlen(end));
    }
    QByteArray readName()
    {
        const qsizetype start = m_at;
        while (m_at < m_xml.size()) {
            const char c = m_xml[m_at];
            // Stopping at "/" and ">" lets a tag such as "<a/>" end its name without a space. The
            // result is empty when one of these characters comes first, and the callers decide
            // what that means.
            if (IsTemplateSpace(c) || c == '>' || c == '/' || c == '=' || c == '<')
                break;
            ++m_at;
        }
        return m_xml.mid(start, m_at - start);
    }
    // True for a self-closing tag.
    bool readAttributes(TemplateElement& e)
    {
        for (;;) {
            skipSpace();
            if (m_at >= m_xml.size())
                RefuseTemplate(QStringLiteral("a tag is not closed"));
            if (at('>')) {
                ++m_at;
                return false;
            }
            // A slash counts only directly before ">"; a space between them is refused.
            if (at('/')) {
                ++m_at;
                if (!at('>'))
                    RefuseTemplate(QStringLiteral("a broken tag"));
                ++m_at;
                return true;
            }
            const QByteArray name = readName();
            skipSpace();
            if (name.isEmpty() || !at('='))
                RefuseTemplate(QStringLiteral("a broken attribute"));
            ++m_at;
            skipSpace();
            if (!at('"') && !at('\''))
                RefuseTemplate(QStringLiteral("an attribute value without quotes"));
            const char quote = m_xml[m_at++];
            // Only the same quote ends the value, so the other kind, "<" and ">" may stand inside
            // it.
            const qsizetype end = m_xml.indexOf(quote, m_at);
            if (end < 0)
                RefuseTemplate(QStringLiteral("an attribute value is not closed"));
            // Decoding after the cut keeps "&quot;" from ending the value early. Repeated names
            // are all appended, and attr() answers with the first.
            e.Attributes.append({name, DecodeAttribute(name, m_xml.mid(m_at, end - m_at))});
            m_at = end + 1;
        }
    }

    // A reference, so the bytes must outlive the parser; names and values are taken out as objects
    // of their own.
    const QByteArray& m_xml;
    qsizetype m_at = 0;
};

} // namespace

std::unique_ptr<TemplateElement> ParseTemplateTags(const QByteArray& xml)
{
    return TagParser(xml).parse();
}

} // namespace tarnel::platform
