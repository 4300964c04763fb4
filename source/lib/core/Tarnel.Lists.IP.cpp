#include "Tarnel.Lists.IP.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.IniFile.h"
#include "Tarnel.ReadFile.h"
#include "Tarnel.Strings.h"

#include <QFileInfo>
#include <QSaveFile>

namespace tarnel {

namespace {

[[noreturn]] void RaiseInvalidFile()
{
    throw Exception(QStringLiteral("Invalid IP list file"));
}

// Whole lines of a text, split at CR LF, LF or CR; a final line break ends the last line.
QStringList TextLines(const QString& text)
{
    QStringList lines;
    // start marks the first character of the current line. "a\r\n\r\nb" gives "a", "" and "b": the
    // CR at 1 ends "a" and skips its LF, the CR at 3 ends an empty line, and the rest is added
    // after the loop. An empty text gives no lines at all.
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text[i] == QLatin1Char('\r') || text[i] == QLatin1Char('\n')) {
            lines << text.mid(start, i - start);
            if (text[i] == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n'))
                ++i;
            start = i + 1;
        }
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}

// A line break would split the item's line in the list file, and the whole file would no longer load.
void RefuseLineBreaks(const QString& address)
{
    if (address.contains(QLatin1Char('\r')) || address.contains(QLatin1Char('\n')))
        RaiseIPError(QStringLiteral("Invalid IP Address/Subnet Mask combination."));
}

} // namespace

TIPString TIPListItem::Address() const
{
    return m_list && m_list->ShortAddresses() ? ShortenIPAddress(m_address, false) : m_address;
}

void TIPListItem::SetAddress(const QString& address)
{
    m_address = ExpandIPAddress(address, false);
}

int TIPList::Add(const QString& address, int cidr, int64_t subnetID, int64_t networkID)
{
    // For example, 288 becomes 32. Without the mask IndexOf would look for 288, miss the stored 32
    // and let the duplicate in.
    cidr &= 0xFF; // the item keeps a byte; compare what it will hold
    RefuseLineBreaks(address);
    if (!m_allowInvalidAddresses && GetIPVersion(address) == avNone)
        RaiseIPError(QStringLiteral("Invalid IP Address/Subnet Mask combination."));
    // IndexOf compares with stored texts, which are expanded, so the address must be expanded
    // before the search or a short spelling would miss its duplicate.
    if (!m_allowDuplicates && IndexOf(ExpandIPAddress(address, false), cidr) >= 0)
        return -1;
    auto item = std::make_unique<TIPListItem>(this);
    item->SetAddress(address);
    item->SetCIDR(static_cast<uint8_t>(cidr));
    item->SetSubnetID(subnetID);
    item->SetNetworkID(networkID);
    return AddObject(std::move(item));
}

// Takes ownership of the item, which must not be null. Neither the address check nor the duplicate
// check of Add applies here. Only line breaks are refused, because a caller may have built the
// item itself. The item keeps the list pointer it was constructed with.
int TIPList::AddObject(std::unique_ptr<TIPListItem> item)
{
    RefuseLineBreaks(item->StoredAddress());
    m_items.push_back(std::move(item));
    return Count() - 1;
}

int TIPList::IndexOf(const QString& address, int cidr) const
{
    for (int i = 0; i < Count(); ++i) {
        const TIPListItem& item = *m_items[i];
        if (item.CIDR() == cidr && QString::compare(item.StoredAddress(), address, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

TIPListItem& TIPList::Items(int index) const
{
    if (index < 0 || index >= Count())
        RaiseListIndexError(index);
    return *m_items[index];
}

void TIPList::Assign(const TIPList& source)
{
    // Without this test Clear would empty the source before it is copied.
    if (&source == this)
        return;
    Clear();
    for (int i = 0; i < source.Count(); ++i) {
        const TIPListItem& item = source.Items(i);
        // Address() may give the short form when the source shortens; Add expands it again. The
        // flags are copied only after the loop, so this list's old flags still decide here what is
        // refused or skipped.
        Add(item.Address(), item.CIDR(), item.SubnetID(), item.NetworkID());
    }
    m_shortAddresses = source.m_shortAddresses;
    m_allowInvalidAddresses = source.m_allowInvalidAddresses;
    m_allowDuplicates = source.m_allowDuplicates;
}

QStringList TIPList::FileLines() const
{
    QStringList lines;
    lines.reserve(Count() + 1);
    lines << QString::number(m_listType);
    for (const auto& item : m_items)
        lines << ListToCommaText({item->StoredAddress(), QString::number(item->CIDR()),
                                  QString::number(item->SubnetID()), QString::number(item->NetworkID())});
    return lines;
}

void TIPList::ParseLine(int index, const QString& line)
{
    if (index == 0) {
        m_listType = static_cast<uint8_t>(StrToInt(line));
        return;
    }
    const QStringList fields = CommaTextToList(line);
    // An empty line yields no fields and so condemns the file; fields after the fourth are
    // ignored.
    if (fields.size() < 4)
        RaiseInvalidFile();
    // The result is not checked: with AllowDuplicates off, a repeated line is dropped silently and
    // loading goes on.
    Add(fields[0], StrToInt(fields[1]) & 0xFF, StrToInt64(fields[2]), StrToInt64(fields[3]));
}

void TIPList::LoadFromFile(const QString& fileName, const QString& section)
{
    if (section.isEmpty()) {
        // An oversized file is a damaged one; a FIFO or device is no file at all (EFileError).
        const QFileInfo info(fileName);
        if (info.isFile() && info.size() > kMaxFileBytes) {
            Clear();
            RaiseInvalidFile();
        }
        // The read comes before Clear, so that a file which cannot be opened leaves the old items
        // in place.
        const QByteArray bytes = ReadLimitedFile(fileName, kMaxFileBytes);
        Clear();
        const QStringList lines = TextLines(DecodeFileText(bytes));
        try {
            if (lines.isEmpty())
                RaiseInvalidFile();
            for (int i = 0; i < lines.size(); ++i)
                ParseLine(i, lines[i]);
        } catch (const Exception&) {
            Clear();
            RaiseInvalidFile();
        }
        return;
    }

    Clear();
    try {
        const TIniFile ini(fileName);
        // Lines are parsed as they are read, so a damaged Count fails at the first missing key.
        const int count = ini.ReadInteger(section, QStringLiteral("Count"), 0);
        if (count <= 0)
            RaiseInvalidFile();
        // A missing key reads as an empty text, which ParseLine rejects for an item line as having
        // fewer than four fields. A Count of 4 means keys 0 to 3: the list type and three items.
        for (int i = 0; i < count; ++i)
            ParseLine(i, ini.ReadString(section, QString::number(i), QString()));
    } catch (const Exception&) {
        Clear();
        RaiseInvalidFile();
    }
}

void TIPList::SaveToFile(const QString& fileName, const QString& section) const
{
    const QStringList lines = FileLines();
    if (section.isEmpty()) {
        // QSaveFile writes to a temporary file and replaces the target only in commit. After a
        // short write commit is not reached, and the previous file survives.
        QSaveFile file(fileName);
        if (!file.open(QIODevice::WriteOnly))
            throw EFileError(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, file.errorString()));
        const QByteArray bytes = EncodeFileText(lines.join(QLatin1String("\r\n")) + QLatin1String("\r\n"));
        if (file.write(bytes) != bytes.size() || !file.commit())
            throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(fileName, file.errorString()));
        return;
    }
    TIniFile ini(fileName, TIniFile::TWriteMode::Deferred);
    for (int i = 0; i < lines.size(); ++i)
        ini.WriteString(section, QString::number(i), lines[i]);
    // Count includes the list type line. It also bounds the loader: if five lines were saved
    // before and three now, keys 3 and 4 are not removed here, but loading stops after key 2.
    ini.WriteInteger(section, QStringLiteral("Count"), int(lines.size()));
    ini.UpdateFile();
}

} // namespace tarnel
