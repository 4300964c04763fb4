/*
 * Cuts one template out of a longer stream by following its tags, without building a tree.
 * ReadReportTemplateStream tracks the nesting depth and stops when it returns to zero, while
 * ByteSource supplies the bytes, counts them and enforces the size limit. Reading in chunks runs
 * ahead of the scan, so finish has to be called at the end to move the device back to the first
 * byte after the root.
 */
#include "ReportTemplateStream.h"

#include "ReportTemplateTags.h"
#include "Tarnel.Streams.h"

#include <QIODevice>
#include <cstring>

namespace tarnel::platform {

namespace {

constexpr qint64 kChunk = 64 * 1024;

// Bytes of a device read in chunks, counted, so the caller can put the position back exactly.
class ByteSource {
public:
    ByteSource(QIODevice& d, qint64 maxBytes) : m_device(d), m_start(d.pos()), m_max(maxBytes) {}
    char next()
    {
        fill();
        ++m_consumed;
        return m_buffer[m_at++];
    }
    // Appends the bytes up to and including `stop` to out, a buffer at a time (an attribute value may be long).
    void takeThrough(char stop, QByteArray& out)
    {
        for (;;) {
            fill();
            const char* from = m_buffer.constData() + m_at;
            // After fill at least one byte is left, so each round makes progress.
            const qsizetype left = qMin<qint64>(m_buffer.size() - m_at, m_max - m_consumed);
            const char* hit = static_cast<const char*>(memchr(from, stop, size_t(left)));
            const qsizetype n = hit ? hit - from + 1 : left;
            out.append(from, n);
            m_at += n;
            m_consumed += n;
            if (hit)
                return;
        }
    }
    char peek()
    {
        const char c = next();
        --m_at;
        --m_consumed;
        return c;
    }
    void finish() { m_device.seek(m_start + m_consumed); }
    qint64 consumed() const { return m_consumed; }

private:
    void fill()
    {
        // Checked when a further byte is asked for, so a template of exactly m_max bytes passes.
        if (m_consumed >= m_max)
            RefuseTemplate(QStringLiteral("it is longer than %1 bytes").arg(m_max));
        if (m_at == m_buffer.size()) {
            m_buffer = m_device.read(qMin(kChunk, m_max - m_consumed));
            m_at = 0;
            // An empty read counts as the end of the stream, even in the middle of a tag.
            if (m_buffer.isEmpty())
                throw ETNLEndOfStream(QStringLiteral("Stream end reached"));
        }
    }

    QIODevice& m_device;
    qint64 m_start;
    qint64 m_max;
    QByteArray m_buffer;
    qsizetype m_at = 0;
    qint64 m_consumed = 0;
};

// Reads up to and including `end`, collecting the bytes.
void ReadUntil(ByteSource& in, const char* end, QByteArray& out)
{
    const qsizetype n = qsizetype(strlen(end));
    while (!out.endsWith(QByteArray::fromRawData(end, n)))
        out += in.next();
}

} // namespace

QByteArray ReadReportTemplateStream(QIODevice& stream, qint64 maxBytes)
{
    ByteSource in(stream, maxBytes);
    QByteArray out;
    int depth = 0;
    bool rootSeen = false;
    for (;;) {
        char c = in.next();
        out += c;
        if (c != '<') {
            // White space and a UTF-8 byte order mark may come first. The mark is matched as it
            // grows: after one, two or three bytes, out still has to be a prefix of it.
            if (!rootSeen && !IsTemplateSpace(c) && !(out.size() <= 3 && QByteArray("\xEF\xBB\xBF").startsWith(out)))
                RefuseTemplate(QStringLiteral("text before the root element"));
            continue;
        }
        c = in.next();
        out += c;
        if (c == '?') {
            ReadUntil(in, "?>", out);
            continue;
        }
        if (c == '!') {
            QByteArray head;
            // Two bytes identify a comment and seven a CDATA section, so reading stops as soon as
            // the kind is known.
            while (head.size() < 7 && !head.startsWith("--")) {
                head += in.next();
            }
            out += head;
            if (head.startsWith("--"))
                ReadUntil(in, "-->", out);
            else if (head == "[CDATA[")
                ReadUntil(in, "]]>", out);
            else
                RefuseTemplate(QStringLiteral("it declares a DTD or an entity"));
            continue;
        }
        // A start or end tag; ">" inside a quoted attribute value belongs to the value.
        const bool endTag = c == '/';
        // Holds the character before the closing ">", which tells "<a/>" from "<a>". After a
        // quoted value it is the quote, so a slash inside the value does not count.
        char last = c;
        for (;;) {
            c = in.next();
            out += c;
            if (c == '"' || c == '\'') {
                in.takeThrough(c, out);
            } else if (c == '<') {
                RefuseTemplate(QStringLiteral("a broken tag"));
            } else if (c == '>') {
                break;
            }
            last = c;
        }
        if (endTag) {
            if (--depth < 0)
                RefuseTemplate(QStringLiteral("an end tag without its start"));
        } else if (last != '/') {
            // An element that closes itself leaves the depth alone, so a root of that form ends
            // the scan at once.
            if (++depth > kMaxTemplateDepth)
                RefuseTemplate(QStringLiteral("elements nested too deeply"));
        }
        rootSeen = true;
        if (depth == 0)
            break;
    }
    in.finish();
    return out;
}

} // namespace tarnel::platform
