/*
 * Talks to the Firebird services manager through a single handle: attach opens it, start launches
 * an action, and the poll methods ask for output until the answer shows the end. They send their
 * requests through query, which returns the raw answer for them to take apart by tag and length.
 * When an end is seen, actionEnded undoes the count that start made for an embedded action.
 * FbServiceLines sits on top of pollChunk and cuts the byte chunks into text lines.
 */
#include "FbService.h"

#include "FbAttachment.h"

#include "Tarnel.Encoding.h"

#include <QDebug>

namespace tarnel::platform {

// detach raises when the server reports an error, and an exception leaving a destructor would end
// the program, so it is logged here.
FbService::~FbService()
{
    try {
        detach();
    } catch (const std::exception& e) {
        qWarning("Detaching from the services manager failed: %s", e.what());
    }
}

// An empty user or password is left out of the block. Server "db1" with port 0 gives the name
// "db1/3050:service_mgr"; with port 3051 it gives "db1/3051:service_mgr".
void FbService::attach(const QString& server, int port, const QString& user, const QString& password)
{
    // A second attach would overwrite the first handle, and nothing could detach that one
    // afterwards.
    if (m_handle != 0)
        throw EFIBError(QStringLiteral("Already attached to the services manager"));
    FbParamBlock spb(isc_spb_version);
    spb.addTag(isc_spb_current_version);
    if (!user.isEmpty())
        spb.add(isc_spb_user_name, user);
    if (!password.isEmpty())
        spb.addSecret(isc_spb_password, password);
    const QString name = server.isEmpty()
                             ? QStringLiteral("service_mgr")
                             : QStringLiteral("%1/%2:service_mgr").arg(server, QString::number(port > 0 ? port : 3050));
    // start and actionEnded decide by this flag whether the action is counted, so it must match
    // the manager the handle belongs to.
    m_embedded = server.isEmpty();
    if (m_embedded)
        FbNoteEmbeddedEngineUse();
    const QByteArray bytes = name.toUtf8();
    const unsigned short nameLength = FbUShortLength(bytes.size(), "services manager name");
    const unsigned short spbLength = FbUShortLength(spb.size(), "service parameter block");
    FbStatus st;
    isc_service_attach(st.vector(), nameLength, bytes.constData(), &m_handle, spbLength, spb.data());
    // The handle is zeroed before raising, so isAttached says no and the destructor does not try
    // to detach.
    if (st.failed()) {
        m_handle = 0;
        st.raise("isc_service_attach");
    }
}

// Calling it again does nothing, because the handle is then 0.
void FbService::detach()
{
    if (m_handle == 0)
        return;
    // Not read to its end, the action goes on on the engine's thread and stays counted.
    m_actionRunning = false;
    FbStatus st;
    isc_service_detach(st.vector(), &m_handle);
    // Cleared before the check raises: after a failed detach the object counts as detached, and
    // the destructor does not repeat the call.
    m_handle = 0;
    st.check("isc_service_detach");
}

// Needs an attached handle. Starting again before the previous end was read leaves the count as it
// is, since actionEnded will take off just one.
void FbService::start(const FbParamBlock& request)
{
    if (m_handle == 0)
        throw EFIBError(QStringLiteral("Not attached to the services manager"));
    const unsigned short length = FbUShortLength(request.size(), "service request");
    FbStatus st;
    // Counted as running before the call: a start that fails may have begun the action all the same.
    if (!m_actionRunning && m_embedded)
        FbCountEmbeddedServiceAction(1);
    m_actionRunning = true;
    isc_service_start(st.vector(), &m_handle, nullptr, length, request.data());
    st.check("isc_service_start");
}

// The answer comes back at its full bufferSize, zero-filled behind what the server wrote. Callers
// must therefore find their way by tags and lengths, not by the size of the array.
QByteArray FbService::query(const QByteArray& send, const QByteArray& items, int bufferSize)
{
    if (m_handle == 0)
        throw EFIBError(QStringLiteral("Not attached to the services manager"));
    const unsigned short sendLength = FbUShortLength(send.size(), "service query");
    const unsigned short itemsLength = FbUShortLength(items.size(), "service query items");
    const unsigned short bufferLength = FbUShortLength(bufferSize, "service answer buffer");
    QByteArray buffer(bufferSize, '\0');
    FbStatus st;
    isc_service_query(st.vector(), &m_handle, nullptr, sendLength, send.isEmpty() ? nullptr : send.constData(),
                      itemsLength, items.constData(), bufferLength, buffer.data());
    st.check("isc_service_query");
    return buffer;
}

// Zero or less gives an empty array, which query passes on as no send items. Otherwise seven bytes
// result, low byte first: 300 seconds becomes the tag, 4, 0, then 44, 1, 0, 0.
QByteArray FbService::timeoutItem(int timeoutSeconds)
{
    // Like every item the client sends: its tag, a two-byte length, then the value.
    QByteArray send;
    if (timeoutSeconds > 0) {
        send.append(char(isc_info_svc_timeout));
        send.append(char(4));
        send.append(char(0));
        for (int i = 0; i < 4; ++i)
            send.append(static_cast<char>((timeoutSeconds >> (8 * i)) & 0xFF));
    }
    return send;
}

// The answer is a tag, a two-byte length and the text, so "abc" arrives as the tag, 3, 0, 'a',
// 'b', 'c' and the text starts at offset 3.
FbService::Poll FbService::pollLine(int timeoutSeconds)
{
    const QByteArray send = timeoutItem(timeoutSeconds);
    const QByteArray buf = query(send, QByteArray(1, char(isc_info_svc_line)), 65535);
    const auto tag = static_cast<unsigned char>(buf[0]);
    if (tag == isc_info_svc_timeout || tag == isc_info_data_not_ready)
        return {Poll::Kind::NothingYet, {}};
    if (tag != isc_info_svc_line)
        throw EFIBError(QStringLiteral("Unexpected services manager answer %1").arg(tag));
    const int len = static_cast<int>(isc_vax_integer(buf.constData() + 1, 2));
    // Checked before the bytes behind the text are looked at, so a wrong length cannot lead
    // outside the buffer.
    if (len < 0 || 3 + len > buf.size())
        throw EFIBError(QStringLiteral("Malformed services manager answer"));
    if (len == 0) {
        // An empty line ends the output, unless the action is merely between lines.
        const char next = buf.size() > 3 ? buf[3] : char(isc_info_end);
        if (next == char(isc_info_svc_timeout) || next == char(isc_info_data_not_ready))
            return {Poll::Kind::NothingYet, {}};
        // The count is given back as soon as the end is seen; later polls that see it again change
        // nothing.
        actionEnded();
        return {Poll::Kind::End, {}};
    }
    return {Poll::Kind::Line, FromWindows1252(buf.mid(3, len))};
}

// Input and question travel in one query, so one answer can hold both the next output line and the
// size of the next request.
FbService::InputPoll FbService::pollWithInput(QByteArrayView input, bool sendInput, int timeoutSeconds)
{
    // The limit leaves room for the framing in a 16-bit length: 7 bytes of timeout, 3 of header,
    // 65000 of input and 1 end tag make 65011.
    if (input.size() > kMaxInputChunk)
        throw EFIBError(QStringLiteral("Service input of %1 bytes exceeds one query").arg(input.size()));
    QByteArray send = timeoutItem(timeoutSeconds);
    // Decided by sendInput and not by the size, because an empty input must still go out, as
    // length 0, to tell the action that its input has ended.
    if (sendInput) {
        send.append(char(isc_info_svc_line));
        send.append(static_cast<char>(input.size() & 0xFF));
        send.append(static_cast<char>((input.size() >> 8) & 0xFF));
        send.append(input.data(), input.size());
        send.append(char(isc_info_end));
    }
    const char items[] = {char(isc_info_svc_stdin), char(isc_info_svc_line)};
    InputPoll result = parseInputAnswer(query(send, QByteArray(items, sizeof items), 65535));
    if (result.kind == Poll::Kind::End)
        actionEnded();
    return result;
}

// Walks the items in whatever order they come and picks the kind after the last one, since a wait
// tag may stand before or after the line it belongs to.
FbService::InputPoll FbService::parseInputAnswer(QByteArrayView buf)
{
    InputPoll result;
    bool waiting = false;
    bool lineSeen = false;
    for (qsizetype at = 0; at < buf.size();) {
        const auto tag = static_cast<unsigned char>(buf[at++]);
        if (tag == isc_info_end)
            break;
        if (tag == isc_info_svc_timeout || tag == isc_info_data_not_ready) {
            waiting = true;
        } else if (tag == isc_info_truncated) {
            // Nothing more fits this answer; the rest comes with the next query.
            waiting = true;
        } else if (tag == isc_info_svc_stdin) {
            // The tag is already passed, so at points to the four-byte number, which has no length
            // in front of it.
            if (at + 4 > buf.size())
                throw EFIBError(QStringLiteral("Malformed services manager answer"));
            result.requested = static_cast<uint32_t>(isc_vax_integer(buf.constData() + at, 4));
            at += 4;
        } else if (tag == isc_info_svc_line) {
            if (at + 2 > buf.size())
                throw EFIBError(QStringLiteral("Malformed services manager answer"));
            // Going through unsigned short keeps the length within 0 to 65535, so the addition
            // below cannot move backwards.
            const int len = static_cast<int>(static_cast<unsigned short>(isc_vax_integer(buf.constData() + at, 2)));
            at += 2;
            if (at + len > buf.size())
                throw EFIBError(QStringLiteral("Malformed services manager answer"));
            // An empty line does not count as a line; on its own it means the end, as in pollLine.
            lineSeen = lineSeen || len > 0;
            if (len > 0)
                result.line = FromWindows1252(buf.sliced(at, len).toByteArray());
            at += len;
        } else {
            throw EFIBError(QStringLiteral("Unexpected services manager answer %1").arg(tag));
        }
    }
    // Text wins over waiting. An empty line together with a request for 1000 bytes gives
    // NothingYet, because the action is waiting for input and has not ended.
    if (lineSeen)
        result.kind = Poll::Kind::Line;
    else if (waiting || result.requested > 0)
        result.kind = Poll::Kind::NothingYet;
    else
        result.kind = Poll::Kind::End;
    return result;
}

FbService::Chunk FbService::pollChunk(int timeoutSeconds)
{
    Chunk result = parseChunkAnswer(query(timeoutItem(timeoutSeconds), QByteArray(1, char(isc_info_svc_to_eof)), 65535));
    if (result.kind == Poll::Kind::End)
        actionEnded();
    return result;
}

// Works like parseInputAnswer, but collects bytes. Bytes that come with a truncated or timeout tag
// are still reported as Line, and the next query brings the rest; an answer with neither bytes nor
// a wait tag is the end.
FbService::Chunk FbService::parseChunkAnswer(QByteArrayView buf)
{
    Chunk result;
    bool waiting = false;
    for (qsizetype at = 0; at < buf.size();) {
        const auto tag = static_cast<unsigned char>(buf[at++]);
        if (tag == isc_info_end)
            break;
        if (tag == isc_info_svc_timeout || tag == isc_info_data_not_ready || tag == isc_info_truncated) {
            // Nothing yet, or more than fitted: the rest comes with the next query.
            waiting = true;
        } else if (tag == isc_info_svc_to_eof) {
            if (at + 2 > buf.size())
                throw EFIBError(QStringLiteral("Malformed services manager answer"));
            const int len = static_cast<unsigned short>(isc_vax_integer(buf.constData() + at, 2));
            at += 2;
            if (at + len > buf.size())
                throw EFIBError(QStringLiteral("Malformed services manager answer"));
            result.bytes.append(buf.sliced(at, len));
            at += len;
        } else {
            throw EFIBError(QStringLiteral("Unexpected services manager answer %1").arg(tag));
        }
    }
    if (!result.bytes.isEmpty())
        result.kind = Poll::Kind::Line;
    else
        result.kind = waiting ? Poll::Kind::NothingYet : Poll::Kind::End;
    return result;
}

void FbServiceLines::feed(QByteArrayView bytes)
{
    // Compared by subtraction, so the sum cannot overflow. With a limit of 100 and 90 taken, 10
    // more bytes pass and 11 raise, leaving the buffer unchanged.
    if (bytes.size() > m_maxBytes - m_total)
        throw EFIBError(QStringLiteral("Service output exceeds %1 MB").arg(m_maxBytes / (1024 * 1024)));
    m_total += bytes.size();
    // What was handed out already goes before the buffer grows.
    if (m_at > 0) {
        m_pending.remove(0, m_at);
        m_at = 0;
    }
    m_pending.append(bytes);
}

// With "a\r\nb" held, the first call gives "a" and moves m_at to 3. The next gives nullopt until
// ended is true, then "b", then nullopt again.
std::optional<QString> FbServiceLines::take(bool ended)
{
    const qsizetype end = m_pending.indexOf('\n', m_at);
    if (end < 0 && (!ended || m_at >= m_pending.size()))
        return std::nullopt;
    const qsizetype stop = end < 0 ? m_pending.size() : end;
    QByteArrayView line = QByteArrayView(m_pending).sliced(m_at, stop - m_at);
    // A "\r" that ends a chunk is no problem: the line is not taken until its "\n" has arrived
    // too, or the output has ended.
    if (line.endsWith('\r'))
        line.chop(1);
    m_at = end < 0 ? m_pending.size() : end + 1;
    return FromWindows1252(line.toByteArray());
}

// Lines already held go out before the service is asked again. After the end the loop runs once
// more, so a last line without "\n" is delivered before End.
FbService::Poll FbServiceLines::next(int timeoutSeconds)
{
    for (;;) {
        if (auto line = take(m_ended))
            return {FbService::Poll::Kind::Line, *line};
        if (m_ended || !m_service)
            return {m_ended ? FbService::Poll::Kind::End : FbService::Poll::Kind::NothingYet, {}};
        FbService::Chunk chunk = m_service->pollChunk(timeoutSeconds);
        if (chunk.kind == FbService::Poll::Kind::NothingYet)
            return {FbService::Poll::Kind::NothingYet, {}};
        if (chunk.kind == FbService::Poll::Kind::End)
            m_ended = true;
        else
            feed(chunk.bytes);
    }
}

// Passes 0, so no timeout item is sent, and simply asks again on NothingYet.
std::optional<QString> FbService::readLine()
{
    for (;;) {
        Poll p = pollLine(0);
        if (p.kind == Poll::Kind::Line)
            return p.line;
        if (p.kind == Poll::Kind::End)
            return std::nullopt;
    }
}

// The limit is tested before a line is added: with maxLines 2, two lines are returned and a third
// raises.
QStringList FbService::readToEnd(int maxLines)
{
    QStringList lines;
    while (auto line = readLine()) {
        if (lines.size() >= maxLines)
            throw EFIBError(QStringLiteral("Service output exceeds %1 lines").arg(maxLines));
        lines << *line;
    }
    return lines;
}

// This answer has no length field: the four-byte number follows the tag directly. A zero also
// settles the count, so isRunning can stand in for reading the end.
bool FbService::isRunning()
{
    const QByteArray buf = query({}, QByteArray(1, char(isc_info_svc_running)), 64);
    if (static_cast<unsigned char>(buf[0]) != isc_info_svc_running)
        throw EFIBError(QStringLiteral("Unexpected services manager answer"));
    const bool running = isc_vax_integer(buf.constData() + 1, 4) != 0;
    if (!running)
        actionEnded();
    return running;
}

// The flag makes this harmless to repeat: if isRunning has seen the end and pollLine sees it
// again, one action is taken off the count, not two.
void FbService::actionEnded()
{
    if (m_actionRunning && m_embedded)
        FbCountEmbeddedServiceAction(-1);
    m_actionRunning = false;
}

QString FbService::serverVersion()
{
    return QString::fromLatin1(infoText(isc_info_svc_server_version));
}

// Same layout as a line answer. The buffer of 4096 bytes leaves 4093 for the text after tag and
// length.
QByteArray FbService::infoText(unsigned char item)
{
    const QByteArray buf = query({}, QByteArray(1, char(item)), 4096);
    if (static_cast<unsigned char>(buf[0]) != item)
        throw EFIBError(QStringLiteral("Unexpected services manager answer"));
    const int len = static_cast<int>(isc_vax_integer(buf.constData() + 1, 2));
    if (len < 0 || 3 + len > buf.size())
        throw EFIBError(QStringLiteral("Malformed services manager answer"));
    return buf.mid(3, len);
}

} // namespace tarnel::platform
