#include "../../db/FbTestDatabase.h"
#include "FirebirdClient/FbService.h"
#include "Tarnel.Database.Connection.FIBPlus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
        EXPECT_EQ(tarnel::TranslateDatabaseError(e, false).left(48),
                  "Could not attach to the services manager. This i")
            << e.ibErrorCode() << " " << e.what();
    }
}
