// Builds query-collection files byte by byte, as the product's main application writes them, for the tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtEndian>
#include <cstring>

namespace tarnel::test {

// Appends fields to one byte buffer in the order of the calls, so the chain a test writes is the
// layout of the file. Numbers go in little-endian, and the larger methods are built from the small
// ones. Nothing checks counts or order: a caller writes a list's count itself and then exactly
// that many items. The finished bytes are read through a reference that lives only as long as the
// writer.
class EqcWriter {
public:
    EqcWriter& header(int32_t version, uint32_t formatId = 0x0E13EFCD, uint32_t magic = 0x038A040F)
    {
        u32(magic);
        u32(formatId);
        return integer(version);
    }
    EqcWriter& u32(uint32_t v)
    {
        char b[4];
        // Fixes the byte order whatever the host's is: 1 becomes 01 00 00 00.
        qToLittleEndian(v, b);
        m_bytes.append(b, 4);
        return *this;
    }
    // The cast keeps the bit pattern, so -1 is written as FF FF FF FF.
    EqcWriter& integer(int32_t v) { return u32(uint32_t(v)); }
    EqcWriter& dbl(double v)
    {
        uint64_t bits;
        // Copies the bit pattern rather than converting the value, so that the byte order can be
        // set on an integer.
        std::memcpy(&bits, &v, 8);
        char b[8];
        qToLittleEndian(bits, b);
        m_bytes.append(b, 8);
        return *this;
    }
    EqcWriter& boolean(bool v)
    {
        m_bytes.append(v ? '\x01' : '\x00');
        return *this;
    }
    // Count n = length + 1; the empty string is count 1 and one filler byte.
    EqcWriter& string(const QByteArray& text)
    {
        // "SKIP" gives count 5 and four bytes: the extra one in the count has no byte of its own.
        integer(int32_t(text.size()) + 1);
        m_bytes.append(text.isEmpty() ? QByteArray(1, '\0') : text);
        return *this;
    }
    EqcWriter& raw(const QByteArray& bytes)
    {
        m_bytes.append(bytes);
        return *this;
    }
    // Body parts 1 to 6.
    EqcWriter& body(const QByteArray& sql, const QByteArray& title, bool visualQuery = true)
    {
        boolean(visualQuery);
        string(sql);
        string(title);
        string("extra 2");
        string("extra 3");
        return string("extra 1");
    }
    // The second integer is the number of parameters; a collection with one writes 1, 1 and then
    // that parameter's fields.
    EqcWriter& noParams() { return integer(1).integer(0); }
    EqcWriter& itemHead(const QByteArray& name, const QByteArray& info = "info", double n1 = 1.5, double n2 = -2)
    {
        return string(name).string(info).dbl(n1).dbl(n2);
    }
    // A report: its head, the template in the engine's XML form and the CR LF after it.
    EqcWriter& report(const QByteArray& name, const QByteArray& templateXml)
    {
        // The template has no count in front of it, unlike a string.
        return itemHead(name).raw(templateXml).raw("\r\n");
    }
    EqcWriter& exportWithout(const QByteArray& name) { return itemHead(name); }
    EqcWriter& exportWith(const QByteArray& name, const QByteArray& specification)
    {
        // The marker is what sets this item apart from one without a specification, which ends
        // after its head.
        return itemHead(name).u32(0x14BB4168).raw(specification);
    }

    const QByteArray& bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// A small template in the report engine's XML form: a title, a column header, master data with the given
// fields and a page footer.
inline QByteArray SmallTemplate(const QByteArray& title, const QList<QByteArray>& fields = {"ID", "NAME"})
{
    QByteArray t = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                   "<TfrxReport Version=\"4.9\" ScriptText.Text=\"begin&#13;&#10;&#13;&#10;end.\">"
                   "<TfrxReportPage Name=\"Page1\" PaperWidth=\"210\" PaperHeight=\"297\" LeftMargin=\"10\" "
                   "RightMargin=\"10\" TopMargin=\"10\" BottomMargin=\"10\">"
                   "<TfrxReportTitle Name=\"ReportTitle1\" Height=\"30\" Top=\"10\" Width=\"718\">"
                   "<TfrxMemoView Name=\"Title\" Left=\"0\" Top=\"0\" Width=\"700\" Height=\"24\" Font.Height=\"-19\" "
                   "Font.Style=\"1\" Memo.UTF8=\""
                   + title
                   + "\"/></TfrxReportTitle>"
                     "<TfrxMasterData Name=\"MasterData1\" Height=\"19\" Top=\"80\" DataSet=\"Tarnel_Data\" "
                     "DataSetName=\"Tarnel_Data\">";
    int left = 0;
    for (const QByteArray& f : fields) {
        // The field name's quotes are written as &#34; because they stand inside a quoted
        // attribute.
        t += "<TfrxMemoView Name=\"M" + f + "\" Left=\"" + QByteArray::number(left)
             + "\" Top=\"0\" Width=\"200\" Height=\"18\" Memo.UTF8=\"[Tarnel_Data.&#34;" + f + "&#34;]\"/>";
        // Columns are 200 wide with a gap of 10: ID starts at 0, NAME at 210.
        left += 210;
    }
    t += "</TfrxMasterData>"
         "<TfrxPageFooter Name=\"PageFooter1\" Height=\"20\" Top=\"200\">"
         "<TfrxMemoView Name=\"Pg\" Left=\"500\" Top=\"0\" Width=\"200\" Height=\"18\" HAlign=\"haRight\" "
         "Memo.UTF8=\"[Page#] of [TotalPages#]\"/></TfrxPageFooter>"
         "</TfrxReportPage></TfrxReport>";
    return t;
}

} // namespace tarnel::test
