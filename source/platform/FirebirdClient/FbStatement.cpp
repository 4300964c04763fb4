/*
 * Runs one SQL statement through the Firebird client API. prepare gets a handle and has the server
 * describe parameters and columns; bind or setParam fill the input buffers, execute sends them,
 * and fetch turns the output buffers into the values of m_row. FbSqlda keeps a descriptor together
 * with the memory its entries point to. A handle is good for the attachment generation it was
 * allocated in, which dropIfStale checks before use. Blob contents travel apart from the row,
 * through readBlob and writeBlob, and the row carries just their ids.
 */
#include "FbStatement.h"

#include <QDebug>
#include <cstring>

namespace tarnel::platform {

namespace {

constexpr int kMjdJulianDay = 2400001; // 17 November 1858, day 0 of ISC_DATE
constexpr short kDynamicCharSet = 127; // "the attachment's character set" for text we send
// The character set OCTETS: plain bytes, which are neither trimmed nor decoded when read.
constexpr short kOctets = 1;

// The lowest bit of sqltype says that a null indicator is present, so SQL_LONG may show up as 496
// or 497; both give 496 here.
int BaseType(const XSQLVAR& v)
{
    return v.sqltype & ~1;
}

size_t BufferSize(const XSQLVAR& v)
{
    switch (BaseType(v)) {
    case SQL_TEXT:
        return static_cast<size_t>(v.sqllen);
    case SQL_VARYING:
        // The text is preceded by a two-byte length: a VARCHAR with sqllen 10 needs 12 bytes.
        return static_cast<size_t>(v.sqllen) + 2;
    case SQL_SHORT:
        return 2;
    case SQL_LONG:
    case SQL_FLOAT:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
        return 4;
    case SQL_BOOLEAN:
        return 1;
    // Carries no value; the one byte gives sqldata something real to point to.
    case SQL_NULL:
        return 1;
    default: // int64, double, timestamp, blob and array ids
        return 8;
    }
}

// Copies instead of casting the pointer, because a char buffer promises neither the alignment nor
// the type that reading a T through it would need.
template <typename T> T Load(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Does not check the room: the buffer must already have been allocated for a type of this size.
template <typename T> void Store(char* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Closes a blob handle on every way out.
class BlobHandle {
public:
    // A handle still open here means that reading or writing was cut short, so the blob is
    // cancelled, not closed. The status is ignored, as a destructor must not raise.
    ~BlobHandle()
    {
        if (m_handle != 0) {
            FbStatus st;
            isc_cancel_blob(st.vector(), &m_handle);
        }
    }
    isc_blob_handle* handle() { return &m_handle; }
    // The handle is cleared after the check, so when closing fails the destructor still cancels
    // the blob.
    void close(FbAttachment& db)
    {
        FbStatus st;
        isc_close_blob(st.vector(), &m_handle);
        db.check(st, "isc_close_blob");
        m_handle = 0;
    }

private:
    isc_blob_handle m_handle = 0;
};

} // namespace

// 1 January 1970 is day 40587 in ISC_DATE, and 40587 + 2400001 is its Julian day 2440588. Earlier
// dates than day 0 are negative and work the same way.
QDate FbDecodeDate(ISC_DATE d)
{
    return QDate::fromJulianDay(static_cast<qint64>(d) + kMjdJulianDay);
}

ISC_DATE FbEncodeDate(const QDate& d)
{
    return static_cast<ISC_DATE>(d.toJulianDay() - kMjdJulianDay);
}

// ISC_TIME counts ten-thousandths of a second, QTime milliseconds, so the last digit is dropped:
// 12345 becomes 1234 ms.
QTime FbDecodeTime(ISC_TIME t)
{
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(t / 10));
}

// The cast comes before the multiplication, which is then done unsigned; the last millisecond of a
// day gives 863999990 and fits 32 bits.
ISC_TIME FbEncodeTime(const QTime& t)
{
    return static_cast<ISC_TIME>(t.msecsSinceStartOfDay()) * 10;
}

// prepare passes the offset, from 0, in the encoded bytes, which differs from the character index
// where earlier characters take more than one byte.
QString StatementNulMessage(qsizetype position)
{
    return QStringLiteral("The statement holds a NUL character (at position %1)").arg(position);
}

// --- FbSqlda -------------------------------------------------------------------------------------------------

FbSqlda::FbSqlda(int capacity)
{
    ensure(capacity);
}

// True means that a new, empty descriptor has replaced the old one, so the caller must describe
// again. A describe reporting 12 columns against room for 10 leads here to a descriptor for 12.
bool FbSqlda::ensure(int n)
{
    if (m_da && m_da->sqln >= n)
        return false;
    const int cap = n < 1 ? 1 : n;
    // XSQLDA ends in an array of entries, so its size depends on the capacity. calloc leaves the
    // entries zeroed until a describe fills them.
    auto* da = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(cap)));
    if (!da)
        throw std::bad_alloc();
    da->version = SQLDA_VERSION1;
    da->sqln = static_cast<ISC_SHORT>(cap);
    m_da.reset(da);
    return true;
}

// Both lists get their full size before the first allocate, because the descriptor keeps pointers
// into them; growing them later would leave those pointers dangling.
void FbSqlda::allocateAll()
{
    m_data.assign(static_cast<size_t>(count()), {});
    m_ind.assign(static_cast<size_t>(count()), 0);
    for (int i = 0; i < count(); ++i)
        allocate(i);
}

// sqltype and sqllen must be set beforehand, as they decide the size. The buffer may move, so
// sqldata is set again on each call, and a value stored earlier is lost.
void FbSqlda::allocate(int i)
{
    XSQLVAR& v = var(i);
    auto& buf = m_data[static_cast<size_t>(i)];
    buf.assign(BufferSize(v), '\0');
    v.sqldata = buf.data();
    v.sqlind = &m_ind[static_cast<size_t>(i)];
    v.sqltype = static_cast<ISC_SHORT>(v.sqltype | 1); // always ask for and send the null indicator
}

// --- FbStatement ---------------------------------------------------------------------------------------------

FbStatement::FbStatement(FbAttachment& db) : m_db(&db) {}

FbStatement::~FbStatement()
{
    free();
}

FbStatement::FbStatement(FbStatement&& other) noexcept
    : m_db(other.m_db), m_handle(other.m_handle), m_generation(other.m_generation), m_sql(std::move(other.m_sql)),
      m_scanned(std::move(other.m_scanned)), m_type(other.m_type), m_in(std::move(other.m_in)),
      m_out(std::move(other.m_out)), m_columnNames(std::move(other.m_columnNames)), m_row(std::move(other.m_row)),
      m_cursorOpen(other.m_cursorOpen), m_tr(other.m_tr), m_maxBlobBytes(other.m_maxBlobBytes)
{
    // Without this both objects would free the same server handle.
    other.m_handle = 0;
    other.m_cursorOpen = false;
}

// Forgets a handle from another attachment generation without calling the server, since the
// present attachment does not know it. Afterwards execute raises as not prepared and fetch returns
// false.
void FbStatement::dropIfStale()
{
    if (m_handle != 0 && m_generation != m_db->generation()) {
        m_handle = 0;
        m_cursorOpen = false;
    }
}

// DSQL_drop releases the statement along with its cursor, so no separate close is needed. A
// failure is logged and not raised, because the destructor comes through here.
void FbStatement::free()
{
    dropIfStale();
    m_cursorOpen = false;
    if (m_handle == 0)
        return;
    if (m_db->isAttached()) {
        FbStatus st;
        isc_dsql_free_statement(st.vector(), &m_handle, DSQL_drop);
        if (st.failed())
            qWarning("Freeing a statement failed: %s", st.toError("isc_dsql_free_statement").what());
    }
    m_handle = 0;
}

// An existing handle is used again for the new text. The order matters: the cursor is closed
// first, the server then describes output and input, and the buffers are allocated from those
// descriptions.
void FbStatement::prepare(FbTransaction& tr, const QString& sql, bool scanParams)
{
    dropIfStale();
    closeCursor();
    // Without scanning, the text goes out unchanged and the parameter list is empty, so a
    // statement that does contain markers fails the count check below.
    if (scanParams) {
        m_scanned = ScanParams(sql);
    } else {
        m_scanned = FbScannedSql{sql, {}};
    }
    m_sql = sql;
    m_columnNames.clear();
    m_row.clear();
    m_type = 0;
    FbStatus st;
    if (m_handle == 0) {
        isc_dsql_allocate_statement(st.vector(), m_db->handle(), &m_handle);
        m_db->check(st, "isc_dsql_allocate_statement");
        // Noted together with the new handle, as dropIfStale compares the two generations.
        m_generation = m_db->generation();
    }
    const QByteArray text = m_db->codec().encode(m_scanned.sql);
    // The client reads a statement up to its length or, when that is 0, up to the first NUL: a NUL inside
    // would run a shorter statement than the one shown, so it is refused.
    if (const qsizetype nul = text.indexOf('\0'); nul >= 0)
        throw EFIBError(StatementNulMessage(nul));
    // A statement longer than the 16-bit length field goes by its terminating NUL, which is then its only one.
    const auto length = static_cast<unsigned short>(text.size() <= 65535 ? text.size() : 0);
    // Prepare already fills m_out with the output description; describeOutput asks again if the
    // descriptor was too small.
    isc_dsql_prepare(st.vector(), tr.handle(), &m_handle, length, text.constData(), SQL_DIALECT_V6, m_out.get());
    m_db->check(st, "isc_dsql_prepare");
    describeOutput();

    isc_dsql_describe_bind(st.vector(), &m_handle, SQLDA_VERSION1, m_in.get());
    m_db->check(st, "isc_dsql_describe_bind");
    // The first describe reports the full number of markers even when they do not fit; after
    // growing, a second one fills in the entries.
    if (m_in.ensure(m_in.count())) {
        isc_dsql_describe_bind(st.vector(), &m_handle, SQLDA_VERSION1, m_in.get());
        m_db->check(st, "isc_dsql_describe_bind");
    }
    m_in.allocateAll();
    // bind matches names to markers by position, so a differing count would put values into the
    // wrong places. A name used twice must therefore stand in the list twice.
    if (m_in.count() != m_scanned.params.size())
        throw EFIBError(QStringLiteral("The statement has %1 parameter markers but %2 named parameters")
                            .arg(m_in.count())
                            .arg(m_scanned.params.size()));

    // The answer is a tag, a two-byte length and the number: for a plain select the tag, 4, 0, 1,
    // 0, 0, 0. If it cannot be read, m_type stays 0 and execute opens no cursor.
    const char item = isc_info_sql_stmt_type;
    char buffer[16] = {};
    isc_dsql_sql_info(st.vector(), &m_handle, 1, &item, sizeof buffer, buffer);
    m_db->check(st, "isc_dsql_sql_info");
    if (buffer[0] == isc_info_sql_stmt_type) {
        const int len = static_cast<int>(isc_vax_integer(buffer + 1, 2));
        if (len > 0 && len <= 4)
            m_type = static_cast<int>(isc_vax_integer(buffer + 3, static_cast<short>(len)));
    }
}

// Appends to m_columnNames, which prepare has emptied before. Alias names come without a
// terminating NUL, hence the explicit length.
void FbStatement::describeOutput()
{
    if (m_out.ensure(m_out.count())) {
        FbStatus st;
        isc_dsql_describe(st.vector(), &m_handle, SQLDA_VERSION1, m_out.get());
        m_db->check(st, "isc_dsql_describe");
    }
    m_out.allocateAll();
    for (int i = 0; i < m_out.count(); ++i) {
        const XSQLVAR& v = m_out.var(i);
        m_columnNames << QString::fromUtf8(v.aliasname, v.aliasname_length);
    }
}

// SELECT ... FOR UPDATE is reported as a type of its own, but needs a cursor just the same.
bool FbStatement::isSelect() const
{
    return m_type == isc_info_sql_stmt_select || m_type == isc_info_sql_stmt_select_for_upd;
}

// The pointers that lookup returns must stay valid until the second loop has run.
void FbStatement::bind(FbTransaction& tr, const ParamLookup& lookup)
{
    // Every name first, so a missing one stops the statement before anything is sent.
    QList<const FbValue*> values;
    for (const auto& p : m_scanned.params) {
        const FbValue* v = lookup ? lookup(p.name) : nullptr;
        if (!v)
            throw EFIBError(QStringLiteral("Parameter '%1' not found").arg(p.name));
        values << v;
    }
    for (int i = 0; i < values.size(); ++i)
        setParam(tr, i, *values[i]);
}

// The type sent follows the value, not the column, and the server converts. The described type
// matters for blobs, Booleans and bytes, and must be read before setType overwrites it.
void FbStatement::setParam(FbTransaction& tr, int index, const FbValue& value)
{
    if (index < 0 || index >= m_in.count())
        throw EFIBError(QStringLiteral("Parameter index %1 out of range").arg(index));
    XSQLVAR& v = m_in.var(index);
    const int described = BaseType(v);
    // The type stays as it is; the indicator of -1 alone makes the value null.
    if (value.isNull()) {
        m_in.allocate(index);
        *v.sqlind = -1;
        return;
    }
    // Type and length come first because allocate sizes the buffer by them. The value must be
    // stored after this call, as allocate clears the buffer.
    auto setType = [&](short type, short len, short scale = 0, short subType = 0) {
        v.sqltype = type;
        v.sqllen = len;
        v.sqlscale = scale;
        v.sqlsubtype = subType;
        m_in.allocate(index);
        *v.sqlind = 0;
    };
    auto sendText = [&](const QByteArray& bytes, short charSet) {
        // The contents are written to a new blob right away, in this transaction, and just its
        // 8-byte id is bound.
        if (described == SQL_BLOB) {
            const ISC_QUAD id = writeBlob(tr, bytes);
            setType(SQL_BLOB, 8, 0, v.sqlsubtype);
            Store(v.sqldata, id);
            return;
        }
        // sqllen is a signed 16-bit field. A text of 40000 bytes is refused here, while a blob
        // parameter takes it through the branch above.
        if (bytes.size() > 32765)
            throw EFIBError(QStringLiteral("Value of parameter '%1' is too long (%2 bytes)")
                                .arg(m_scanned.params.value(index).name, QString::number(bytes.size())));
        setType(SQL_TEXT, static_cast<short>(bytes.size()), 0, charSet);
        // An empty text is sent with length 0 and indicator 0, so it arrives as an empty string
        // and not as null.
        if (!bytes.isEmpty())
            std::memcpy(v.sqldata, bytes.constData(), static_cast<size_t>(bytes.size()));
    };

    switch (value.kind()) {
    case FbValue::Kind::Null:
        break;
    case FbValue::Kind::Integer:
        // Sent as a whole number plus its scale: 12.34 goes as 1234 with scale -2, so no digit is
        // lost through floating point.
        setType(SQL_INT64, 8, static_cast<short>(value.scale()));
        Store<ISC_INT64>(v.sqldata, value.unscaled());
        break;
    case FbValue::Kind::Boolean:
        if (described == SQL_BOOLEAN) {
            setType(SQL_BOOLEAN, 1);
            v.sqldata[0] = value.toBool() ? 1 : 0;
        } else if (described == SQL_TEXT || described == SQL_VARYING) {
            sendText(value.toBool() ? "T" : "F", kDynamicCharSet); // the schema's Boolean columns hold T or F
        } else {
            setType(SQL_INT64, 8);
            Store<ISC_INT64>(v.sqldata, value.toBool() ? 1 : 0);
        }
        break;
    case FbValue::Kind::Float:
        setType(SQL_DOUBLE, 8);
        Store<double>(v.sqldata, value.toDouble());
        break;
    case FbValue::Kind::Text:
        sendText(m_db->codec().encode(value.toString()), kDynamicCharSet);
        break;
    case FbValue::Kind::Bytes:
        // For a text column the bytes are labelled with that column's own character set, that is,
        // taken as already encoded in it.
        sendText(value.toBytes(), (described == SQL_TEXT || described == SQL_VARYING) ? v.sqlsubtype : kOctets);
        break;
    case FbValue::Kind::Date:
        setType(SQL_TYPE_DATE, 4);
        Store<ISC_DATE>(v.sqldata, FbEncodeDate(value.toDateTime().date()));
        break;
    case FbValue::Kind::Time:
        setType(SQL_TYPE_TIME, 4);
        Store<ISC_TIME>(v.sqldata, FbEncodeTime(value.toDateTime().time()));
        break;
    case FbValue::Kind::TimeStamp: {
        setType(SQL_TIMESTAMP, 8);
        const QDateTime dt = value.toDateTime();
        // Date and time are taken as dt shows them, with no conversion between time zones.
        ISC_TIMESTAMP ts{FbEncodeDate(dt.date()), FbEncodeTime(dt.time())};
        Store(v.sqldata, ts);
        break;
    }
    }
}

// Closes a cursor left open by an earlier run, so a prepared statement can be executed repeatedly
// with new parameters.
void FbStatement::execute(FbTransaction& tr)
{
    dropIfStale();
    if (m_handle == 0)
        throw EFIBError(QStringLiteral("Statement is not prepared"));
    closeCursor();
    m_row.clear();
    XSQLDA* in = m_in.count() > 0 ? m_in.get() : nullptr;
    FbStatus st;
    // A procedure with output returns its single row with the call itself. It is in m_row at once,
    // no cursor opens, and fetch returns false.
    if (m_type == isc_info_sql_stmt_exec_procedure && m_out.count() > 0) {
        isc_dsql_execute2(st.vector(), tr.handle(), &m_handle, SQLDA_VERSION1, in, m_out.get());
        m_db->check(st, "isc_dsql_execute2");
        // Set before readRow, which needs the transaction to open the row's blobs.
        m_tr = tr.handle();
        readRow();
        return;
    }
    isc_dsql_execute(st.vector(), tr.handle(), &m_handle, SQLDA_VERSION1, in);
    m_db->check(st, "isc_dsql_execute");
    m_tr = tr.handle();
    if (isSelect())
        m_cursorOpen = true;
}

bool FbStatement::fetch()
{
    dropIfStale();
    if (!m_cursorOpen)
        return false;
    FbStatus st;
    const ISC_STATUS rc = isc_dsql_fetch(st.vector(), &m_handle, SQLDA_VERSION1, m_out.get());
    // 100 is the API's code for the end of the rows, not an error, so it is handled before the
    // status is checked.
    if (rc == 100) {
        closeCursor();
        m_row.clear();
        return false;
    }
    if (st.failed()) {
        // Cleared before the check raises, so a later fetch returns false and does not repeat the
        // failed call.
        m_cursorOpen = false;
        m_db->check(st, "isc_dsql_fetch");
    }
    readRow();
    return true;
}

// DSQL_close ends the cursor but keeps the prepared statement, which execute can then use again.
void FbStatement::closeCursor()
{
    dropIfStale();
    if (!m_cursorOpen)
        return;
    m_cursorOpen = false;
    if (m_handle == 0 || !m_db->isAttached())
        return;
    FbStatus st;
    isc_dsql_free_statement(st.vector(), &m_handle, DSQL_close);
    // Closing a cursor whose transaction already ended fails harmlessly.
    if (st.failed() && st.isLostConnection())
        m_db->check(st, "isc_dsql_free_statement");
}

// The answer nests items, each a tag, a two-byte length and a count, inside one outer item.
// Reading starts at 3, behind the outer tag and length. With 5 rows updated and 20 selected the
// result is 5.
int64_t FbStatement::rowsAffected()
{
    const char item = isc_info_sql_records;
    char buffer[64] = {};
    FbStatus st;
    isc_dsql_sql_info(st.vector(), &m_handle, 1, &item, sizeof buffer, buffer);
    m_db->check(st, "isc_dsql_sql_info");
    if (buffer[0] != isc_info_sql_records)
        return 0;
    int64_t total = 0;
    int i = 3;
    while (i < static_cast<int>(sizeof buffer) - 3 && buffer[i] != isc_info_end) {
        const char tag = buffer[i];
        const int len = static_cast<int>(isc_vax_integer(buffer + i + 1, 2));
        // Stops at an item that would reach past the buffer and returns what was added up so far.
        if (len < 0 || i + 3 + len > static_cast<int>(sizeof buffer))
            break;
        const int64_t n =
            isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(buffer + i + 3), static_cast<short>(len));
        if (tag == isc_info_req_insert_count || tag == isc_info_req_update_count || tag == isc_info_req_delete_count)
            total += n;
        i += 3 + len;
    }
    return total;
}

// Ignores case. Of several columns with the same name the first is found; -1 means none.
int FbStatement::columnIndex(const QString& name) const
{
    for (int i = 0; i < m_columnNames.size(); ++i)
        if (m_columnNames[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// Copies the whole row, blob contents included, since the next fetch overwrites the output
// buffers.
void FbStatement::readRow()
{
    m_row.clear();
    for (int i = 0; i < m_out.count(); ++i)
        m_row << readColumn(i);
}

FbValue FbStatement::readColumn(int i)
{
    XSQLVAR& v = m_out.var(i);
    // For a null the buffer holds no meaningful value, so it is not looked at.
    if (*v.sqlind < 0)
        return {};
    const char* p = v.sqldata;
    auto decodeText = [&](const QByteArray& bytes, int charSet) -> FbValue {
        // The low byte is the character set, the high byte the collation: 772 is 3 * 256 + 4 and
        // so counts as UTF8.
        switch (charSet & 0xFF) {
        case kOctets:
            return FbValue(bytes);
        case 3: // UNICODE_FSS
        case 4: // UTF8
            return FbValue(QString::fromUtf8(bytes));
        default:
            return FbValue(m_db->codec().decode(bytes));
        }
    };
    switch (BaseType(v)) {
    case SQL_TEXT: {
        QByteArray bytes(p, v.sqllen);
        // CHAR values come padded with blanks to the column's length, so "ab   " is returned as
        // "ab". In OCTETS columns a byte of 32 may be data and stays.
        if ((v.sqlsubtype & 0xFF) != kOctets) {
            qsizetype end = bytes.size();
            while (end > 0 && bytes[end - 1] == ' ')
                --end;
            bytes.truncate(end);
        }
        return decodeText(bytes, v.sqlsubtype);
    }
    case SQL_VARYING: {
        const auto len = Load<ISC_USHORT>(p);
        // The smaller of the two lengths keeps the read within the buffer, which was sized by
        // sqllen.
        return decodeText(QByteArray(p + 2, qMin<int>(len, v.sqllen)), v.sqlsubtype);
    }
    case SQL_SHORT:
        // The counterpart of the Integer case in setParam: 1234 with scale -2 reads as 12.34.
        return FbValue::scaled(Load<ISC_SHORT>(p), v.sqlscale);
    case SQL_LONG:
        return FbValue::scaled(Load<ISC_LONG>(p), v.sqlscale);
    case SQL_INT64:
        return FbValue::scaled(Load<ISC_INT64>(p), v.sqlscale);
    case SQL_FLOAT:
        return FbValue(static_cast<double>(Load<float>(p)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return FbValue(Load<double>(p));
    case SQL_BOOLEAN:
        return FbValue(p[0] != 0);
    case SQL_TYPE_DATE:
        return FbValue(FbDecodeDate(Load<ISC_DATE>(p)));
    case SQL_TYPE_TIME:
        return FbValue(FbDecodeTime(Load<ISC_TIME>(p)));
    case SQL_TIMESTAMP: {
        const auto ts = Load<ISC_TIMESTAMP>(p);
        // A wall-clock value: kept in UTC, where no hour is skipped or repeated, whatever the local zone.
        return FbValue(QDateTime(FbDecodeDate(ts.timestamp_date), FbDecodeTime(ts.timestamp_time), Qt::UTC));
    }
    case SQL_BLOB: {
        const QByteArray bytes = readBlob(Load<ISC_QUAD>(p));
        // Text blobs carry their character set where other columns carry the scale.
        if (v.sqlsubtype == 1)
            return decodeText(bytes, v.sqlscale);
        return FbValue(bytes);
    }
    default:
        throw EFIBError(QStringLiteral("Column %1 has a type the client layer does not read (%2)")
                            .arg(m_columnNames.value(i), QString::number(BaseType(v))));
    }
}

// Uses the transaction of the last execute, which must still be active. If anything raises on the
// way, BlobHandle cancels the open blob.
QByteArray FbStatement::readBlob(ISC_QUAD id)
{
    if (!m_tr)
        throw EFIBError(QStringLiteral("No transaction for reading a blob"));
    BlobHandle blob;
    FbStatus st;
    isc_open_blob2(st.vector(), m_db->handle(), m_tr, blob.handle(), &id, 0, nullptr);
    m_db->check(st, "isc_open_blob2");
    QByteArray out;
    char buffer[32768];
    for (;;) {
        unsigned short got = 0;
        const ISC_STATUS rc = isc_get_segment(st.vector(), blob.handle(), &got, sizeof buffer, buffer);
        if (rc == isc_segstr_eof)
            break;
        // isc_segment is no error: the segment is longer than the buffer, and the next call goes
        // on where this one stopped.
        if (rc != 0 && rc != isc_segment)
            m_db->check(st, "isc_get_segment");
        // Tested before appending, so out does not grow past the limit.
        if (out.size() + got > m_maxBlobBytes)
            throw EFIBError(QStringLiteral("Blob value exceeds %1 bytes").arg(m_maxBlobBytes));
        out.append(buffer, got);
    }
    blob.close(*m_db);
    return out;
}

// 70000 bytes go as segments of 32768, 32768 and 4464, since a segment's length is a 16-bit
// number. Empty input writes no segment and gives an empty blob.
ISC_QUAD FbStatement::writeBlob(FbTransaction& tr, const QByteArray& bytes)
{
    BlobHandle blob;
    ISC_QUAD id{};
    FbStatus st;
    isc_create_blob2(st.vector(), m_db->handle(), tr.handle(), blob.handle(), &id, 0, nullptr);
    m_db->check(st, "isc_create_blob2");
    for (qsizetype off = 0; off < bytes.size(); off += 32768) {
        const auto chunk = static_cast<unsigned short>(qMin<qsizetype>(32768, bytes.size() - off));
        isc_put_segment(st.vector(), blob.handle(), chunk, bytes.constData() + off);
        m_db->check(st, "isc_put_segment");
    }
    // The blob must be closed before its id is bound to a parameter, as closing is what completes
    // it.
    blob.close(*m_db);
    return id;
}

} // namespace tarnel::platform
