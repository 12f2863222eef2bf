// The program's connection to BlueZ against the simulated BlueZ: one shared bus
// connection, and the list of registrations made again whenever BlueZ comes back.
#include "BluezClient.h"
#include "SimulatedBluez.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

class TestBluezClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneConnectionForAllHolders()
    {
        SimulatedBluez bluez;
        QVERIFY2(bluez.start(), qPrintable(bluez.lastError()));
        QString name;
        {
            bluez::Connection first;
            QVERIFY(first.isConnected());
            name = first.uniqueName();
            {
                bluez::Connection second;
                QCOMPARE(second.uniqueName(), name);
            }
            QVERIFY(first.isConnected()); // the second holder's going keeps it open
        }
        // The last holder closed it: the next one gets a fresh connection.
        bluez::Connection again;
        QVERIFY(again.isConnected());
        QVERIFY(again.uniqueName() != name);
    }

    void everyRegistrationIsMadeAgainWhenBluezComesBack()
    {
        SimulatedBluez bluez;
        QVERIFY2(bluez.start(), qPrintable(bluez.lastError()));
        bluez::Client client;
        QVERIFY(!client.watch().owner().isEmpty());
        bluez::Registrations& list = client.registrations();
        int made[2] = {0, 0};
        int forgotten[2] = {0, 0};
        int keys[2] = {0, 0};
        // One entry answers at once, the other when BlueZ's answer comes later.
        keys[0] = list.add({QStringLiteral("at once"),
            [&] {
                ++made[0];
                list.setMade(keys[0], true);
            },
            [&] { ++forgotten[0]; }});
        keys[1] = list.add({QStringLiteral("later"),
            [&] {
                ++made[1];
                QTimer::singleShot(50, &list, [&] { list.setMade(keys[1], true); });
            },
            [&] { ++forgotten[1]; }});
        list.setMade(keys[0], true);
        list.setMade(keys[1], true);
        QSignalSpy back(&list, &bluez::Registrations::allMade);

        const QString before = client.watch().owner();
        QVERIFY(bluez.killBluez());
        QTRY_VERIFY(client.watch().owner().isEmpty());
        QCOMPARE(forgotten[0], 1);
        QCOMPARE(forgotten[1], 1);
        QCOMPARE(list.madeNames(), QStringList());
        QCOMPARE(made[0], 0);

        QVERIFY2(bluez.restartBluez(), qPrintable(bluez.lastError()));
        QTRY_COMPARE(back.size(), 1);
        QVERIFY(client.watch().owner() != before);
        QCOMPARE(made[0], 1);
        QCOMPARE(made[1], 1);
        QCOMPARE(list.madeNames(), (QStringList {QStringLiteral("at once"), QStringLiteral("later")}));

        // A removed entry is neither forgotten nor made again.
        list.remove(keys[1]);
        QVERIFY(bluez.restartBluez());
        QTRY_COMPARE(back.size(), 2);
        QCOMPARE(made[0], 2);
        QCOMPARE(made[1], 1);
        QCOMPARE(forgotten[1], 2);
    }
};

QTEST_GUILESS_MAIN(TestBluezClient)
#include "tst_bluez_client.moc"
