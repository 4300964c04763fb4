// The test network made by tests/harness/services.d/testnet.sh. These tests run inside its probe namespace
// and send packets only to its peers; without it (or should a default route ever appear) they skip.
#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace tarnel::test {

// Empty when the test runs inside the test network; else why it cannot.
QString TestNetworkMissing();

#define REQUIRE_TEST_NETWORK()                                                                                         \
    if (const QString missing = ::tarnel::test::TestNetworkMissing(); !missing.isEmpty())                              \
    GTEST_SKIP() << qPrintable(missing)

// The peers, as the harness makes them.
inline const char* kAnswering4 = "10.200.0.10";
inline const char* kAnswering6 = "fd54:6e6c:7072::10";
inline const char* kSilent4 = "10.200.0.20";
inline const char* kSilent6 = "fd54:6e6c:7072::20";
inline const char* kDNSServer4 = "10.200.0.53";
inline const char* kDNSServer6 = "fd54:6e6c:7072::53";
inline const char* kNoHost4 = "10.200.0.99";
inline const char* kOffLink4 = "10.201.0.5";
// 10.202.0.0/20, of which every address answers: 4,094 hosts, 10.202.0.1 to 10.202.15.254.
inline const int kAnsweringBlockHosts = 4094;

// The answering peer's namespace.
QString PeerNamespace();

// Output of a command run with its arguments (no shell); fails the test when it cannot run.
QString RunCommand(const QString& program, const QStringList& args);

} // namespace tarnel::test
