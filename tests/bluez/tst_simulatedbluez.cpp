// The fixture itself: what the library and window tests rely on.
#include "SimulatedBluez.h"

#include <QDBusConnectionInterface>
#include <QTest>

class TestSimulatedBluez : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startsOnPrivateBus()
    {
        SimulatedBluez bluez;
        QVERIFY2(bluez.start(), qPrintable(bluez.lastError()));
        // start() points DBUS_SYSTEM_BUS_ADDRESS at the private bus, so
        // QDBusConnection::systemBus() in this process reaches the fixture's bus and not the
        // machine's.
        QVERIFY(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS") == SimulatedBluez::busAddress());
        QVERIFY(QDBusConnection::systemBus().interface()->isServiceRegistered(QStringLiteral("org.bluez")));
        // With the defaults (hci0, Connectable true), the returned path is adapterPath("hci0"),
        // and the adapter carries Connectable with the value true.
        QCOMPARE(bluez.addAdapter(), QStringLiteral("/org/bluez/hci0"));
        QCOMPARE(bluez.property(QStringLiteral("/org/bluez/hci0"), QStringLiteral("org.bluez.Adapter1"),
                     QStringLiteral("Connectable")),
            QVariant(true));
        QVERIFY(bluez.objectExists(QStringLiteral("/org/bluez/hci0")));
        // hci9 was never added, so this checks that objectExists answers per object and not for
        // any path under /org/bluez.
        QVERIFY(!bluez.objectExists(QStringLiteral("/org/bluez/hci9")));
    }

    void adapterWithoutConnectable()
    {
        SimulatedBluez bluez;
        QVERIFY2(bluez.start(), qPrintable(bluez.lastError()));
        // An invalid QVariant for connectable leaves the property out entirely, as on BlueZ before
        // 5.79; property() then returns an invalid QVariant.
        bluez.addAdapter(QStringLiteral("hci0"), QStringLiteral("old"), QVariant());
        QVERIFY(!bluez
                     .property(QStringLiteral("/org/bluez/hci0"), QStringLiteral("org.bluez.Adapter1"),
                         QStringLiteral("Connectable"))
                     .isValid());
    }

    void failingProperty()
    {
        SimulatedBluez bluez;
        QVERIFY2(bluez.start(), qPrintable(bluez.lastError()));
        const QString a = bluez.addAdapter();
        // "get" makes only reads fail; a Set of Discoverable would still go through.
        QVERIFY(bluez.failProperty(a, QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Discoverable"),
            QStringLiteral("org.bluez.Error.NotSupported"), QStringLiteral("get")));
        // Properties.Get is sent through call() because property() turns any error into an invalid
        // QVariant and so would hide the error name.
        QDBusMessage r = bluez.call(a, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
            {QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Discoverable")});
        QCOMPARE(r.errorName(), QStringLiteral("org.bluez.Error.NotSupported"));
        // An empty errorName clears the failure, so the next read returns the adapter's real
        // Discoverable value, false.
        QVERIFY(bluez.failProperty(
            a, QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Discoverable"), {}, QStringLiteral("get")));
        QCOMPARE(
            bluez.property(a, QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Discoverable")), QVariant(false));
    }

    void killAndRestartReplaysSetup()
    {
        SimulatedBluez bluez;
        QVERIFY2(bluez.start(), qPrintable(bluez.lastError()));
        bluez.addAdapter();
        bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("00:11:22:33:44:55"),
            {{QStringLiteral("Name"), QStringLiteral("Phone")}});
        // Only the BlueZ process goes; the private bus stays, and the recorded setup waits for
        // restartBluez().
        QVERIFY(bluez.killBluez());
        QVERIFY(!QDBusConnection::systemBus().interface()->isServiceRegistered(QStringLiteral("org.bluez")).value());
        // As on Debian's system bus without a running bluetoothd: a call to BlueZ is
        // bus-activated, and the activation fails.
        const QDBusMessage r = bluez.call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
            QStringLiteral("GetManagedObjects"), {});
        // Only the Spawn. prefix is checked, so any kind of failed activation passes.
        QVERIFY2(
            r.errorName().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")), qPrintable(r.errorName()));
        // restartBluez() replays the recorded addAdapter and addDevice calls, so the device made
        // before the kill exists again with Alias following its Name "Phone".
        QVERIFY2(bluez.restartBluez(), qPrintable(bluez.lastError()));
        QCOMPARE(bluez.property(SimulatedBluez::devicePath(QStringLiteral("hci0"), QStringLiteral("00:11:22:33:44:55")),
                     QStringLiteral("org.bluez.Device1"), QStringLiteral("Alias")),
            QVariant(QStringLiteral("Phone")));
    }
};

QTEST_GUILESS_MAIN(TestSimulatedBluez)
#include "tst_simulatedbluez.moc"
