/*
 * Drives the services manager over TCP: statistics, a refused password, an unreachable port, a
 * silent trace session and a restore fed from the client. The usual order is attach, start with a
 * parameter block, then read or poll until the output ends. Three of the tests need a configured
 * server, while the unreachable port test makes do with a loopback socket. The restore test ends
 * by opening the new database through an ordinary attachment to see that its data arrived.
 */
#include "../../db/FbTestDatabase.h"
#include "FirebirdClient/FbService.h"
#include "FirebirdClient/FbStatement.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "TestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tarnel::platform;
using tarnel::test::FbTestDatabase;

TEST(FbServiceRemote, ServicesManagerOverTcp)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto tdb = FbTestDatabase::createOnServer(server);
    FbService svc;
    svc.attach(server.host, server.port, "SYSDBA", server.password);
    EXPECT_TRUE(svc.serverVersion().contains("V3.0"));

    FbParamBlock stats(0);
    stats.addTag(isc_action_svc_db_stats).addServiceString(isc_spb_dbname, tdb->path());
    stats.addServiceInt(isc_spb_options, isc_spb_sts_hdr_pages);
    svc.start(stats);
    EXPECT_TRUE(svc.readToEnd().join("\n").contains("Database header page information"));

    // A second object takes the refused login, so isAttached tells of this attempt alone and not
    // of the session above.
    FbService wrong;
    EXPECT_THROW(wrong.attach(server.host, server.port, "SYSDBA", "not-the-password"), EFIBInterBaseError);
    EXPECT_FALSE(wrong.isAttached());
}

TEST(FbServiceRemote, AServerThatCannotBeReachedGetsTheServicesText)
{
    // A loopback port that was free a moment ago and has nobody listening now.
    int port = 0;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // The zeroed address leaves the port at 0, which lets the system pick a free one;
        // getsockname then reads which it was. The socket never listens, and closing it frees the
        // port.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        close(fd);
    }
    FbService svc;
    try {
        svc.attach("127.0.0.1", port, "SYSDBA", "x");
        FAIL() << "no error";
    } catch (const EFIBInterBaseError& e) {
        // Only the first 48 characters are compared, which is why the expected text stops in the
        // middle of a word.
        EXPECT_EQ(tarnel::TranslateDatabaseError(e, false).left(48),
                  "Could not attach to the services manager. This i")
            << e.ibErrorCode() << " " << e.what();
    }
}

// A trace session writes nothing until something happens on the server: a wait of one second for a line
// comes back with nothing rather than blocking until the session ends.
TEST(FbServiceRemote, AOneSecondWaitReturnsWhileAnActionIsQuiet)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    FbService svc;
    svc.attach(server.host, server.port, "SYSDBA", server.password);
    FbParamBlock trace(0);
    trace.addTag(isc_action_svc_trace_start).addServiceString(isc_spb_trc_name, "quiet");
    // The session is limited to a database that does not exist, so work by other tests on the same
    // server gives it nothing to report.
    trace.addServiceString(isc_spb_trc_cfg, "database = /nonexistent/never.fdb\n{\n  enabled = true\n}\n");
    svc.start(trace);

    // Shared with the detached thread, so the promise lives until both sides are done with it.
    auto waited = std::make_shared<std::promise<QList<FbService::Poll::Kind>>>();
    auto answer = waited->get_future();
    // Detached because joining would hang along with a stuck wait. The thread uses svc by
    // reference, but its last poll comes before the promise is set, so svc is free once the future
    // is ready.
    std::thread([&svc, waited] {
        try {
            QList<FbService::Poll::Kind> kinds;
            // The session's first line says it started; then it is quiet.
            for (int i = 0; i < 3; ++i)
                kinds << svc.pollLine(1).kind;
            waited->set_value(kinds);
        } catch (...) {
            // An exception leaving the thread would end the whole process; stored here, it is
            // thrown again by answer.get() in the test.
            waited->set_exception(std::current_exception());
        }
    }).detach();
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "one-second waits are still waiting after 30 seconds";
        std::_Exit(1); // the waiting thread holds the service; nothing else can end cleanly
    }
    // Only the last of the three polls is judged, since the earlier ones may still bring the
    // session's opening output.
    EXPECT_EQ(answer.get().last(), FbService::Poll::Kind::NothingYet);
}

// A restore that reads its backup through the client takes it in pieces of the size it asks for, and its
// output lines come back meanwhile.
TEST(FbServiceRemote, ARestoreTakesItsBackupThroughTheClientInPieces)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto tdb = FbTestDatabase::createOnServer(server);
    tdb->exec({"create table MARKER (NOTE varchar(20))"});
    tdb->exec({"insert into MARKER values ('through-stdin')"});
    // More than one query carries.
    tdb->exec({"create table FILLER (PAD varchar(200))"});
    // Each of the 2000 rows is padded to 200 characters, which makes 400,000 characters of data
    // for the backup to carry.
    tdb->exec({"execute block as declare i integer = 0; begin while (i < 2000) do begin "
               "insert into FILLER values (rpad('', 200, :i)); i = i + 1; end end"});
    QTemporaryDir local;
    const QString backupFile = local.filePath("source.fbk");
    const auto made = tarnel::test::RunProgram(
        "/usr/bin/gbak", {"-b", "-user", "SYSDBA", "-password", server.password,
                          QString("%1/%2:%3").arg(server.host).arg(server.port).arg(tdb->path()), backupFile});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const QByteArray backup = tarnel::test::ReadWholeFile(backupFile);
    // The server creates this file, so the path is one on its side, next to the source database.
    const QString target = QFileInfo(tdb->path()).absolutePath() + "/restored.fdb";

    FbService svc;
    svc.attach(server.host, server.port, "SYSDBA", server.password);
    FbParamBlock restore(0);
    // The name "stdin" makes the service ask its client for the backup instead of opening a file.
    // The verbose tag below brings the progress lines that are checked at the end.
    restore.addTag(isc_action_svc_restore).addServiceString(isc_spb_bkp_file, "stdin");
    restore.addServiceString(isc_spb_dbname, target).addTag(isc_spb_verbose);
    restore.addServiceInt(isc_spb_options, isc_spb_res_create);
    svc.start(restore);

    qsizetype sent = 0;
    uint32_t requested = 0;
    int pieces = 0;
    QStringList lines;
    // Each answer says how many bytes the next call may send, so the first call sends none. The
    // bound on queries keeps a restore that never ends from looping forever.
    for (int queries = 0; queries < 100000; ++queries) {
        const bool send = requested > 0;
        // The piece is the smallest of what was asked for, what one call may carry and what is
        // left: if 4096 bytes are asked for and 500 remain, 500 go. When nothing remains, a
        // request is still answered, with an empty piece.
        const qsizetype n =
            send ? std::min<qsizetype>({qsizetype(requested), FbService::kMaxInputChunk, backup.size() - sent}) : 0;
        const FbService::InputPoll p = svc.pollWithInput(QByteArrayView(backup.constData() + sent, n), send, 1);
        sent += n;
        pieces += n > 0 ? 1 : 0;
        requested = p.requested;
        if (p.kind == FbService::Poll::Kind::Line)
            lines << p.line;
        if (p.kind == FbService::Poll::Kind::End)
            break;
    }
    EXPECT_EQ(sent, backup.size());
    // More than one non-empty piece shows that the data was really split over several calls.
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(lines.join("\n").contains("restoring data for table MARKER")) << lines.join("\n").toStdString();
    svc.detach();

    tarnel::platform::FbLoginParams login = tdb->login();
    login.database = target;
    FbAttachment check;
    check.attach(login);
    FbTransaction tr(check);
    FbStatement st(check);
    st.prepare(tr, "select NOTE from MARKER");
    st.execute(tr);
    // The row is read only after a successful fetch. Finding the marker proves the restored
    // database holds the data, which the progress lines alone would not.
    ASSERT_TRUE(st.fetch());
    EXPECT_EQ(st.row().value(0).toString(), "through-stdin");
    st.closeCursor();
}
