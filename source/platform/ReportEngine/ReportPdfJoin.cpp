/*
 * Copies each part's objects to the output as soon as the part arrives, and holds back only what
 * depends on all the parts. Add reads a part from its end: the cross-reference table gives the
 * objects' places, the page tree gives the pages, and the objects go out under shifted numbers.
 * The byte count and the offsets noted on the way become the final table in Finish, which must
 * come last and after at least one Add. Input that departs from the expected layout raises an
 * error through Refuse.
 */
#include "ReportPdfJoin.h"

#include "Tarnel.Exceptions.h"

#include <algorithm>

namespace tarnel::platform {

namespace {

[[noreturn]] void Refuse(const char* what)
{
    throw EFileError(QStringLiteral("Cannot join the parts of the PDF document: %1.").arg(QLatin1String(what)));
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsRegular(char c)
{
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '+';
}

// The number that starts at `at` after blanks; -1 when there is none.
qint64 NumberAt(const QByteArray& text, qsizetype at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    qint64 n = 0;
    qsizetype digits = 0;
    // Twelve digits at most keep the sum within 64 bits; the ten digits of a table entry fit.
    for (; at < text.size() && IsDigit(text[at]) && digits < 12; ++at, ++digits)
        n = n * 10 + (text[at] - '0');
    return digits ? n : -1;
}

// The object number of the reference after `key` ("/Root 2 0 R"), -1 when there is none.
int ReferenceAfter(const QByteArray& text, const QByteArray& key)
{
    const qsizetype at = text.indexOf(key);
    return at < 0 ? -1 : int(NumberAt(text, at + key.size()));
}

// Every "n 0 R" of a dictionary, numbered anew.
template <typename Map> QByteArray Renumber(const QByteArray& text, const Map& map)
{
    QByteArray out;
    out.reserve(text.size() + 16);
    qsizetype i = 0;
    while (i < text.size()) {
        // A digit inside a name or number starts nothing: in "/F1 12 0 R" the 1 of F1 is copied,
        // and 12 is read as a number.
        if (!IsDigit(text[i]) || (i > 0 && IsRegular(text[i - 1]))) {
            out += text[i++];
            continue;
        }
        qsizetype j = i;
        qint64 n = 0;
        while (j < text.size() && IsDigit(text[j]) && j - i < 10)
            n = n * 10 + (text[j++] - '0');
        // The character after R is tested too, so "1 0 RG" is not taken for a reference.
        const bool reference = text.mid(j, 4) == " 0 R" && (j + 4 == text.size() || !IsRegular(text[j + 4]));
        if (reference) {
            out += QByteArray::number(map(int(n)));
            out += " 0 R";
            i = j + 4;
        } else {
            out += text.mid(i, j - i);
            i = j;
        }
    }
    return out;
}

struct Object {
    int Number = 0;
    qsizetype Start = 0; // of "n 0 obj"
    qsizetype End = 0;   // after its "endobj"
};

} // namespace

void PdfJoiner::write(const QByteArray& bytes)
{
    // The device remembers a refused write; the writer looks after each part.
    m_out.write(bytes);
    // Offsets count from this joiner's first byte, not from the device's position.
    m_written += bytes.size();
}

// Adds only the "n 0 obj" line; the body must bring its own "endobj".
void PdfJoiner::writeObject(int number, const QByteArray& body)
{
    // Numbers skipped over get offset 0, which Finish lists as free.
    if (number >= m_offsets.size())
        m_offsets.resize(number + 1, 0);
    m_offsets[number] = m_written;
    write(QByteArray::number(number) + " 0 obj\n");
    write(body);
}

// The checks down to the page tree come before the first write; a refusal after them leaves the
// output begun.
void PdfJoiner::Add(const QByteArray& part)
{
    // The cross-reference table gives every object's place; an object runs to the next one's.
    const qsizetype startxref = part.lastIndexOf("startxref");
    if (startxref < 0)
        Refuse("no cross-reference table");
    const qint64 xref = NumberAt(part, startxref + 9);
    if (xref <= 0 || xref >= startxref || !part.mid(xref).startsWith("xref"))
        Refuse("no cross-reference table");
    qsizetype at = part.indexOf('\n', xref) + 1;
    if (NumberAt(part, at) != 0)
        Refuse("a cross-reference table in sections");
    at = part.indexOf(' ', at);
    const qint64 size = NumberAt(part, at);
    // Entries 0 to 3 must be there because objects 1 to 3 are looked up below; the upper bound
    // keeps the numbers well within int.
    if (at < 0 || size < 4 || size > 10'000'000)
        Refuse("a cross-reference table of an unexpected size");
    at = part.indexOf('\n', at) + 1;
    QList<Object> objects;
    for (int n = 0; n < size; ++n) {
        const qsizetype eol = part.indexOf('\n', at);
        if (at <= 0 || eol < 0 || eol >= startxref)
            Refuse("a short cross-reference table");
        const QByteArray entry = part.mid(at, eol - at).trimmed();
        at = eol + 1;
        // Free entries end in "f" and have no object to copy. "0000000015 00000 n" puts object n
        // at byte 15.
        if (!entry.endsWith(" n"))
            continue;
        const qint64 offset = NumberAt(entry, 0);
        if (n == 0 || offset <= 0 || offset >= xref)
            Refuse("an object outside the document");
        objects.append({n, qsizetype(offset), 0});
    }
    const QByteArray trailer = part.mid(at, startxref - at);
    const int info = ReferenceAfter(trailer, "/Info");
    const int root = ReferenceAfter(trailer, "/Root");
    // Table order is by number, not by place, and the ends need places: starts 15, 200 and 90 with
    // the table at 300 give the ends 90, 200 and 300.
    std::sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) { return a.Start < b.Start; });
    for (qsizetype i = 0; i < objects.size(); ++i)
        objects[i].End = i + 1 < objects.size() ? objects[i + 1].Start : qsizetype(xref);
    const auto find = [&](int number) -> const Object& {
        for (const Object& o : objects)
            if (o.Number == number)
                return o;
        Refuse("a missing object");
    };
    const auto text = [&](const Object& o) { return part.mid(o.Start, o.End - o.Start); };
    // What follows "n 0 obj".
    const auto bodyStart = [&](const Object& o) { return part.indexOf('\n', o.Start) + 1; };
    const auto body = [&](const Object& o) { return part.mid(bodyStart(o), o.End - bodyStart(o)); };
    // QPdfWriter numbers the information 1, the catalogue 2 and the page tree 3.
    if (info != 1 || root != 2 || ReferenceAfter(text(find(root)), "/Pages") != 3)
        Refuse("an unexpected document structure");
    const QByteArray tree = text(find(3));
    // Each search starts where the last one ended, which fixes the order /Kids, list, /Count; the
    // results are tested together below.
    const qsizetype kidsAt = tree.indexOf("/Kids");
    const qsizetype kidsOpen = tree.indexOf('[', kidsAt);
    const qsizetype kidsClose = tree.indexOf(']', kidsOpen);
    const qsizetype countAt = tree.indexOf("/Count", kidsClose);
    const qsizetype afterCount = tree.indexOf('\n', countAt);
    const qsizetype treeEnd = tree.lastIndexOf("endobj");
    if (kidsAt < 0 || kidsOpen < 0 || kidsClose < 0 || countAt < 0 || afterCount < 0 || treeEnd < afterCount)
        Refuse("an unexpected page tree");

    // The first part keeps its numbers, as the base is 0. With 40 as the highest number so far the
    // base is 37, and object 4 becomes 41. Numbers up to 3 stay, so pages of every part name the
    // one shared page tree.
    const int base = m_last - 3;
    const auto map = [base](int n) { return n <= 3 ? n : base + n; };
    // Later parts' header, information and catalogue are not copied.
    if (m_pages.isEmpty()) {
        write(part.left(objects.first().Start)); // the header
        writeObject(1, body(find(info)));
        writeObject(2, body(find(root)));
        m_pageTree = tree.mid(afterCount + 1, treeEnd - afterCount - 1);
    }
    // "4 0 R\n9 0 R\n" splits into "4 0 ", "\n9 0 " and a blank rest, which is passed over.
    const QList<QByteArray> kids = tree.mid(kidsOpen + 1, kidsClose - kidsOpen - 1).split('R');
    for (const QByteArray& kid : kids) {
        const qint64 n = NumberAt(kid, 0);
        if (n > 0)
            m_pages << map(int(n));
        else if (!kid.trimmed().isEmpty())
            Refuse("an unexpected page tree");
    }
    int highest = 3;
    for (const Object& o : objects) {
        if (o.Number <= 3)
            continue;
        const QByteArray head = QByteArray::number(o.Number) + " 0 obj";
        if (part.mid(o.Start, head.size()) != head)
            Refuse("an object out of place");
        highest = std::max(highest, o.Number);
        // Only the dictionary names other objects; a stream's bytes are copied as they are.
        const qsizetype start = bodyStart(o);
        // A "stream" found past the object's end belongs to a later object, so this one is all
        // dictionary.
        qsizetype dictEnd = part.indexOf("\nstream", start);
        if (dictEnd < 0 || dictEnd >= o.End)
            dictEnd = o.End;
        writeObject(map(o.Number), Renumber(part.mid(start, dictEnd - start), map));
        // Starts with the line break before "stream" and includes "endobj"; empty when there is no
        // stream.
        write(part.mid(dictEnd, o.End - dictEnd));
    }
    // The next part's numbers start above this one's highest.
    m_last = base + highest;
}

void PdfJoiner::Finish()
{
    if (m_pages.isEmpty())
        Refuse("no pages");
    QByteArray tree = "<<\n/Type /Pages\n/Kids \n[\n";
    for (const int page : m_pages)
        tree += QByteArray::number(page) + " 0 R\n";
    // The kept text begins after the /Count line and stops before "endobj", so both are supplied
    // here.
    tree += "]\n/Count " + QByteArray::number(m_pages.size()) + "\n" + m_pageTree + "endobj\n";
    writeObject(3, tree);
    m_offsets.resize(m_last + 1, 0);
    // Taken before the table is written, since startxref must give the table's own first byte.
    const qint64 xref = m_written;
    QByteArray table = "xref\n0 " + QByteArray::number(m_last + 1) + "\n0000000000 65535 f \n";
    // Every entry must be exactly 20 bytes, line end included, because readers find entry n by
    // multiplying.
    for (int n = 1; n <= m_last; ++n)
        table += m_offsets[n] ? QByteArray::number(m_offsets[n]).rightJustified(10, '0') + " 00000 n \n"
                              : QByteArray("0000000000 65535 f \n");
    table += "trailer\n<<\n/Size " + QByteArray::number(m_last + 1) + " \n/Info 1 0 R\n/Root 2 0 R\n>>\nstartxref\n"
             + QByteArray::number(xref) + " \n%%EOF\n";
    write(table);
}

} // namespace tarnel::platform
