// The RFCOMM profile's registration against the simulated BlueZ, where BlueZ is slow.
#include "BluetoothAdapter.h"
#include "BluezClient.h"
#include "SimulatedBluez.h"

#include <QTest>

class TestBluetoothAdapter : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<SimulatedBluez> m_bluez;

    int profileCount() { return int(m_bluez->profiles().size()); }

private Q_SLOTS:
    void initTestCase()
    {
        m_bluez = std::make_unique<SimulatedBluez>();
        QVERIFY2(m_bluez->start(), qPrintable(m_bluez->lastError()));
        QVERIFY(!m_bluez->addAdapter().isEmpty());
        QVERIFY2(m_bluez->loadTemplate(SimulatedBluez::sourceDir() + QStringLiteral("/templates/tethering.py")),
            qPrintable(m_bluez->lastError()));
    }

    // Seen on the real daemon just after it restarted: its answer came after our
    // bound, the retry was told AlreadyExists. The path is ours alone, so BlueZ has
    // our profile: it counts as registered, and is withdrawn at the end.
    void aLateAnswerStillCounts()
    {
        auto client = std::make_shared<bluez::Client>();
        tethering::BluetoothAdapter adapter(
            client, {QStringLiteral("6c3f5a8e-0000-4000-8000-00000000beef"), QStringLiteral("Slow"), 13}, nullptr);
        QVERIFY(m_bluez->freezeBluez());
        QVERIFY(!adapter.start(300));
        QVERIFY(m_bluez->thawBluez());
        QTRY_VERIFY_WITH_TIMEOUT(adapter.isRegistered(), 5000);
        QCOMPARE(profileCount(), 1);
        QCOMPARE(client->registrations().madeNames(), QStringList {QStringLiteral("RFCOMM profile Slow")});
        adapter.stop();
        QCOMPARE(profileCount(), 0);
    }

    void cleanupTestCase() { m_bluez.reset(); }
};

QTEST_GUILESS_MAIN(TestBluetoothAdapter)
#include "tst_bluetooth_adapter.moc"
