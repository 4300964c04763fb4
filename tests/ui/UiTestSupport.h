// What the GUI suites share: a registry file of their own, a recorder in place of modal boxes, the subnet
// fixture database and sessions on it, a way to answer the next modal dialog, and an X server of their own.
#pragma once

#include "FbTestDatabase.h"
#include "Registry/RegistryStore.h"
#include "TNL_frmProgressU.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "WindowChecks.h"
#include "Xvfb.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

namespace tarnel::test {

// A fresh registry file for the life of the object, and every warning box recorded instead of shown.
class UiTestEnvironment {
public:
    UiTestEnvironment()
    {
        platform::RegistryStore::SetCurrentUserPath(m_dir.filePath(QStringLiteral("registry.reg")));
        SetWarningBoxHook([this](QWidget*, const QString& text) { warnings << text; });
        // A database-error dialog left installed by an earlier test would wait for a person.
        SetDatabaseErrorHook(nullptr);
    }
    ~UiTestEnvironment()
    {
        SetWarningBoxHook(nullptr);
        SetDatabaseErrorHook(nullptr);
    }
    UiTestEnvironment(const UiTestEnvironment&) = delete;
    UiTestEnvironment& operator=(const UiTestEnvironment&) = delete;

    QStringList warnings;

private:
    QTemporaryDir m_dir;
};

// The answers AnswerNextModal armed that have not run yet. Each belongs to the test that armed it: one still
// waiting when that test ends fails that test and is dropped, so it can neither fail nor answer a later test.
class PendingModalAnswers : public ::testing::EmptyTestEventListener {
public:
    static PendingModalAnswers& instance()
    {
        // Listeners are told of a test's end in reverse order, so this one speaks before the result is printed.
        static PendingModalAnswers* const answers = [] {
            auto* a = new PendingModalAnswers;
            ::testing::UnitTest::GetInstance()->listeners().Append(a); // owned by gtest
            return a;
        }();
        return *answers;
    }
    // The context the answer's timer runs in; deleting it cancels the answer.
    QObject* arm(const char* dialogClass)
    {
        m_pending.push_back({new QObject, dialogClass});
        return m_pending.back().context;
    }
    void ran(QObject* context)
    {
        std::erase_if(m_pending, [context](const Pending& p) { return p.context == context; });
        context->deleteLater();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (const Pending& p : std::exchange(m_pending, {})) {
            ADD_FAILURE() << "the answer armed for a " << p.dialogClass
                          << " never ran: the event loop did not run again before the test ended";
            delete p.context;
        }
    }

private:
    struct Pending {
        QObject* context;
        const char* dialogClass;
    };
    std::vector<Pending> m_pending;
};

// Answers the next modal dialog once the event loop runs it: act gets the dialog and closes it. The answer
// runs within the test that armed it or fails that test. Until a dialog of that kind shows (work that waits
// on another thread runs the event loop before it), the answer looks again every few milliseconds.
template <typename Dialog> void AnswerNextModal(std::function<void(Dialog&)> act)
{
    PendingModalAnswers& answers = PendingModalAnswers::instance();
    QObject* context = answers.arm(Dialog::staticMetaObject.className());
    // Each timer holds the search alive; the search itself holds only a weak reference, so it goes with the last.
    auto look = std::make_shared<std::function<void(int)>>();
    *look = [act, context, &answers, weak = std::weak_ptr(look)](int attempt) {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (!dialog && QApplication::activeModalWidget() == nullptr && attempt < 3000) {
            QTimer::singleShot(10, context, [self = weak.lock(), attempt] { (*self)(attempt + 1); });
            return;
        }
        answers.ran(context);
        if (!dialog) {
            ADD_FAILURE() << "no modal dialog of the expected kind is showing";
            if (QWidget* other = QApplication::activeModalWidget())
                other->close();
            return;
        }
        act(*dialog);
    };
    QTimer::singleShot(0, context, [look] { (*look)(0); });
}

// The subnet fixture. Network 1 "Head office" (TNL_ALICE may see it):
//   10 group "Servers"
//     11 010.000.000.000/16
//       12 010.000.001.000/24, comment "Web farm", three addresses
//       13 010.000.002.000/24
//   20 192.168.000.000/24, one address
//   21 2001:0DB8::/64
//   22 2001:0DB8::1/128, one address
//   23 2000::/8, one address
// Network 2 "Branch": 30 172.016.000.000/24. Network 3 "Empty": no subnets.
inline std::unique_ptr<FbTestDatabase> CreateSubnetDatabase()
{
    auto db = FbTestDatabase::createEmbedded();
    db->createProductSchema();
    auto subnet = [](int id, int net, const char* parent, const char* subnet, int cidr, int version, const char* low,
                     const char* high, const char* broadcast, const char* comment) {
        auto text = [](const char* v) {
            return v ? QStringLiteral("'%1'").arg(QLatin1String(v)) : QStringLiteral("null");
        };
        return QStringLiteral("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, "
                              "IP_VERSION, LOW_ADDRESS, HIGH_ADDRESS, BROADCAST_ADDRESS, COMMENT) values "
                              "(%1, %2, %3, '%4', %5, %6, %7, %8, %9, %10)")
            .arg(id)
            .arg(net)
            .arg(QLatin1String(parent ? parent : "null"))
            .arg(QLatin1String(subnet))
            .arg(cidr)
            .arg(version)
            .arg(text(low), text(high), text(broadcast), text(comment));
    };
    auto address = [](int net, int subnetID, const char* ip) {
        return QStringLiteral(
                   "insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET_ID, IP_ADDRESS) values (%1, %2, '%3')")
            .arg(net)
            .arg(subnetID)
            .arg(QLatin1String(ip));
    };
    const char* v6 = "2001:0DB8:0000:0000:0000:0000:0000:0000";
    db->exec({
        QStringLiteral("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, "
                       "'Head office')"),
        QStringLiteral(
            "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (2, 'Branch')"),
        QStringLiteral(
            "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (3, 'Empty')"),
        QStringLiteral("insert into USER_AUTONOMOUS_NETWORKS values ('TNL_ALICE', 1)"),
        subnet(10, 1, nullptr, "Servers", 0, 0, nullptr, nullptr, nullptr, "Racks A to D"),
        subnet(11, 1, "10", "010.000.000.000", 16, 4, "010.000.000.001", "010.000.255.254", "010.000.255.255", nullptr),
        subnet(12, 1, "11", "010.000.001.000", 24, 4, "010.000.001.001", "010.000.001.254", "010.000.001.255",
               "Web farm"),
        subnet(13, 1, "11", "010.000.002.000", 24, 4, "010.000.002.001", "010.000.002.254", "010.000.002.255", nullptr),
        subnet(20, 1, nullptr, "192.168.000.000", 24, 4, "192.168.000.001", "192.168.000.254", "192.168.000.255",
               nullptr),
        subnet(21, 1, nullptr, v6, 64, 6, v6, "2001:0DB8:0000:0000:FFFF:FFFF:FFFF:FFFF", nullptr, nullptr),
        subnet(22, 1, nullptr, "2001:0DB8:0000:0000:0000:0000:0000:0001", 128, 6, nullptr, nullptr, nullptr, nullptr),
        subnet(23, 1, nullptr, "2000:0000:0000:0000:0000:0000:0000:0000", 8, 6, nullptr, nullptr, nullptr, nullptr),
        subnet(30, 2, nullptr, "172.016.000.000", 24, 4, "172.016.000.001", "172.016.000.254", "172.016.000.255",
               nullptr),
        address(1, 12, "010.000.001.001"),
        address(1, 12, "010.000.001.002"),
        address(1, 12, "010.000.001.003"),
        address(1, 20, "192.168.000.010"),
        address(1, 22, "2001:0DB8:0000:0000:0000:0000:0000:0001"),
        address(1, 23, "2000:0000:0000:0000:0000:0000:0000:0005"),
    });
    return db;
}

// The "Working" window of a call made off the window's thread, while it shows.
inline TfrmProgress* ShownBusyWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* busy = qobject_cast<TfrmProgress*>(w); busy && busy->isVisible())
            return busy;
    return nullptr;
}

// A connected session on db as user, through the embedded engine, without the login dialog.
inline std::unique_ptr<TTarnelDB> ConnectSession(const FbTestDatabase& db,
                                                 const QString& user = QStringLiteral("SYSDBA"))
{
    auto s = std::make_unique<TTarnelDB>();
    s->Login.Server.clear();
    s->Login.Database = db.path();
    s->Login.Username = user;
    s->LoginPrompt = false;
    s->Connect();
    return s;
}

// Saves what widget draws as a PNG in the build's screenshots folder, for a person to look at.
inline bool SaveScreenshot(QWidget& widget, const QString& name)
{
    return widget.grab().save(ShotDir() + QLatin1Char('/') + name);
}

} // namespace tarnel::test
