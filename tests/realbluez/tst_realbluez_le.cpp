// The text link over Bluetooth LE against the kernel's stack and BlueZ's own
// bluetoothd in the test VM: hci0 is the PC and advertises the UART service; hci1
// is a phone that never bonded with the PC over BR/EDR (le_phone.py: scan, connect,
// pair with a confirmed code, subscribe, write); hci2 a stranger. Outside the VM
// every test fails with the reason.
#include "Controls.h"
#include "LinkContract.h"
#include "MessageBoxSpy.h"
#include "RealStack.h"
#include "TAeroSpeedButton.h"
#include "Tethering.h"
#include "TfmVelkor.h"
#include "wclBluetooth.h"

#include <QProcess>
#include <QTest>

using namespace realstack;
using vcl::MessageBoxSpy;

namespace {

QString hex(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toHex());
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// le_phone.py running beside the window (the window must keep its event loop).
class LePhone {
public:
    void start(const QString& adapter, const QStringList& steps)
    {
        m_process.start(QStringLiteral("/usr/bin/python3"),
            QStringList {sourceDir() + QStringLiteral("/tests/realbluez/le_phone.py"), adapter, PcAddress} + steps);
    }
    // Waits for the end while the window runs; the output's lines.
    QStringList finish(int timeoutMs)
    {
        if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
        const QString out = QString::fromUtf8(m_process.readAllStandardOutput()).trimmed();
        const QString err = QString::fromUtf8(m_process.readAllStandardError()).trimmed();
        if (!err.isEmpty())
            qInfo().noquote() << "le_phone.py:" << err;
        return out.split(QLatin1Char('\n'));
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }

private:
    QProcess m_process;
};

bool bonded(const QString& adapter, const QString& address)
{
    return properties(adapter, address).value(QStringLiteral("Bonded")) == QLatin1String("yes");
}

} // namespace

class TestRealBluezLe : public QObject {
    Q_OBJECT
public:
    // Each step of an emulated LE link is slow: a test function may take minutes.
    TestRealBluezLe() { qputenv("QTEST_FUNCTION_TIMEOUT", "900000"); }

private:
    std::unique_ptr<TfmVelkor> m_window;

    TfmVelkor* window()
    {
        if (!m_window) {
            m_window = std::make_unique<TfmVelkor>();
            m_window->wclAPI->Load();
        }
        return m_window.get();
    }

    // Which of the server's three services BlueZ lists for hci0 (the adapter's UUIDs
    // come from the records of registered profiles and GATT services).
    static QStringList registeredServices()
    {
        const QString out = bash(QStringLiteral("bluetoothctl show 00:AA:01:00:00:00"), 15000).out.toLower();
        QStringList found;
        for (const char* uuid : {contract::TetheringServiceUuid, contract::LineServiceUuid, contract::LeServiceUuid}) {
            if (out.contains(QLatin1String(uuid)))
                found.append(QLatin1String(uuid));
        }
        return found;
    }

    static QString advertising()
    {
        return bash(QStringLiteral("dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci0 "
                                   "org.freedesktop.DBus.Properties.Get string:org.bluez.LEAdvertisingManager1 "
                                   "string:ActiveInstances | tail -1"))
            .out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString why = notInVm();
        if (!why.isEmpty())
            QFAIL(qPrintable(why));
    }
    void cleanupTestCase() { m_window.reset(); }

    void aBondedPhoneExchangesLines()
    {
        TfmVelkor* w = window();
        QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(advertising().endsWith(QLatin1String("byte 1")), 10000);
        // The desktop's pairing dialog confirms the code on the PC's side.
        Agent desktop;
        QVERIFY(desktop.start(Agent::Answer::Yes, Agent::Role::Default));

        const QString japanese = QStringLiteral("日本語の一行です");
        QString longLine;
        while (longLine.toUtf8().size() < 2048)
            longLine += QStringLiteral("2KiB 行 ");
        const QByteArray split = QStringLiteral("分割").toUtf8(); // 6 bytes; cut inside the first character
        const QString reply = QStringLiteral("PCから phone へ, a line longer than one notification");
        LePhone phone;
        phone.start(QStringLiteral("hci1"),
            {QStringLiteral("find"), QStringLiteral("connect"), QStringLiteral("pair"), QStringLiteral("subscribe"),
                QStringLiteral("write:") + hex(japanese + QStringLiteral("\r\n")),
                QStringLiteral("write:") + hex(longLine + QStringLiteral("\n")) + QStringLiteral(":20"),
                QStringLiteral("write:") + hex(split.left(2)),
                QStringLiteral("write:") + hex(split.mid(2) + QByteArrayLiteral("\r")),
                QStringLiteral("expect:") + hex(reply + QStringLiteral("\r\n")) + QStringLiteral(":120"),
                QStringLiteral("disconnect")});
        const QString expected = QStringList {japanese, longLine, QStringLiteral("分割")}.join(QLatin1Char('\n'));
        // A phone that gave up ends the wait at once.
        QTRY_VERIFY_WITH_TIMEOUT(w->Memo1->Text() == expected || !phone.running(), 180000);
        if (w->Memo1->Text() != expected)
            QFAIL(
                qPrintable(phone.finish(1000).join(QLatin1Char('|')) + QStringLiteral(" / box: ") + w->Memo1->Text()));
        QCOMPARE(w->TManager1->RemoteProfiles().Count(), 1);
        QCOMPARE(w->TManager1->RemoteProfiles()[0].ProfileText, QStringLiteral("TorvaneClient"));
        w->Edit1->setText(reply);
        MessageBoxSpy boxes;
        w->sendtextbtn->click();
        QCOMPARE(boxes.texts(), QStringList());
        const QStringList out = phone.finish(150000);
        QVERIFY2(out.contains(QStringLiteral("expect ok")), qPrintable(out.join(QLatin1Char('|'))));
        QVERIFY2(desktop.calls().join(QLatin1Char('|')).contains(QLatin1String("RequestConfirmation")),
            qPrintable(desktop.calls().join(QLatin1Char('|'))));
        // Read back from BlueZ, which a loaded host may keep waiting.
        QTRY_VERIFY_WITH_TIMEOUT(bonded(QStringLiteral("hci0"), PhoneAddress), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 0, 30000);
    }

    void aStrangerNeverGetsATextIn()
    {
        TfmVelkor* w = window();
        const QString before = w->Memo1->Text();
        // Nobody confirms anything on the PC: a stranger gets at most a "just works" key.
        LePhone stranger;
        stranger.start(QStringLiteral("hci2"),
            {QStringLiteral("find"), QStringLiteral("connect"),
                QStringLiteral("write:") + hex(QByteArray("unpaired command\n")),
                QStringLiteral("request:") + hex(QByteArray("unpaired request\n"))});
        QStringList out = stranger.finish(150000);
        QVERIFY2(!out.contains(QStringLiteral("request ok")), qPrintable(out.join(QLatin1Char('|'))));
        LePhone justWorks;
        justWorks.start(QStringLiteral("hci2"),
            {QStringLiteral("find"), QStringLiteral("connect"), QStringLiteral("pair:NoInputNoOutput"),
                QStringLiteral("write:") + hex(QByteArray("just works command\n")),
                QStringLiteral("request:") + hex(QByteArray("just works request\n")), QStringLiteral("disconnect")});
        out = justWorks.finish(150000);
        qInfo() << "just works:" << out.join(QLatin1Char('|'));
        QVERIFY2(!out.contains(QStringLiteral("request ok")), qPrintable(out.join(QLatin1Char('|'))));
        QTest::qWait(1000);
        QCOMPARE(w->Memo1->Text(), before);
    }

    // Every registration comes back with bluetoothd: both RFCOMM profiles, the GATT
    // application and the advertisement.
    void backAfterBluetoothdRestarts()
    {
        TfmVelkor* w = window();
        const QStringList services = registeredServices();
        qInfo() << "services BlueZ lists before the restart:" << services;
        QVERIFY(services.contains(QLatin1String(contract::TetheringServiceUuid)));
        QVERIFY(services.contains(QLatin1String(contract::LineServiceUuid)));
        QVERIFY(stopBluetoothd());
        QVERIFY(startBluetoothd());
        QTRY_VERIFY_WITH_TIMEOUT(advertising().endsWith(QLatin1String("byte 1")), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(registeredServices(), services, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 20000);
        const QString before = w->Memo1->Text();
        LePhone phone;
        phone.start(QStringLiteral("hci1"),
            {QStringLiteral("find"), QStringLiteral("connect"),
                QStringLiteral("request:") + hex(QByteArray("after the restart\n")), QStringLiteral("disconnect")});
        const QStringList out = phone.finish(150000);
        QVERIFY2(out.contains(QStringLiteral("request ok")), qPrintable(out.join(QLatin1Char('|'))));
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), before + QStringLiteral("\nafter the restart"), 20000);
    }
};

QTEST_MAIN(TestRealBluezLe)
#include "tst_realbluez_le.moc"
