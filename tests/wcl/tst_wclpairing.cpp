// Pairing through our agent, and unpairing, against the simulated BlueZ.
#include "BluezConnection.h"
#include "SimulatedBluez.h"
#include "wclBluetooth.h"
#include "wclTesting.h"

#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <atomic>

namespace {
// Adapter name; the phone is the one device each test's init adds, given in BlueZ text form and in
// the library's parenthesised form.
const QString kHci = QStringLiteral("hci0");
const QString kDeviceIface = QStringLiteral("org.bluez.Device1");
const QString kPhone = QStringLiteral("00:11:22:33:44:55");
const QString kPhoneText = QStringLiteral("(00:11:22:33:44:55)");
} // namespace

class TestWclPairing : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<SimulatedBluez> m_bluez;
    std::unique_ptr<TwclAPI> m_api;
    TwclBluetoothRadio m_radio;
    QString m_phonePath;

    // Reads Paired from the simulation, so the check does not rely on the library's own view.
    bool paired() { return m_bluez->property(m_phonePath, kDeviceIface, QStringLiteral("Paired")).toBool(); }

private Q_SLOTS:
    void init()
    {
        // The pairing timeout is reset on every test because pairingThatNeverEndsIsBounded lowers
        // it, and the setting is not tied to one object.
        wcl::testing::setPairTimeoutMs(30000);
        m_bluez = std::make_unique<SimulatedBluez>();
        QVERIFY2(m_bluez->start(), qPrintable(m_bluez->lastError()));
        m_bluez->addAdapter();
        m_phonePath = m_bluez->addDevice(kHci, kPhone, {{QStringLiteral("Name"), QStringLiteral("Phone")}});
        QVERIFY(!m_phonePath.isEmpty());
        m_api = std::make_unique<TwclAPI>();
        // Each test starts with the library loaded, the phone known but unpaired and m_radio
        // copied from the one enumerated adapter.
        QCOMPARE(m_api->Load(), 0);
        TwclBluetoothDiscovery d;
        TwclBluetoothRadios radios;
        QCOMPARE(d.EnumRadios(&radios), 0);
        m_radio.Assign(*radios.Items(0));
    }
    void cleanup()
    {
        m_api->Unload();
        m_api.reset();
        m_bluez.reset();
    }

    // The window's handler: confirm, touching nothing else. Pair must not
    // deadlock although it blocks the calling thread while BlueZ asks the agent.
    void numericComparisonConfirmed()
    {
        TwclBluetoothDevice device;
        device.SetAddress(kPhoneText);
        QVERIFY(
            m_bluez->setPairBehaviour(m_phonePath, QStringLiteral("confirm"), {{QStringLiteral("Passkey"), 424242u}}));
        // Atomics, because the handler runs on another thread while Pair blocks this one.
        std::atomic<int> calls {0};
        std::atomic<quint32> number {0};
        std::atomic<QObject*> sender {nullptr};
        std::atomic<bool> onUiThread {true};
        device.OnNumericComparison = [&](QObject* Sender, quint32 Num, bool& Confirm) {
            ++calls;
            onUiThread = QThread::currentThread() == qApp->thread();
            number = Num;
            sender = Sender;
            Confirm = true;
        };
        QElapsedTimer t;
        t.start();
        QCOMPARE(device.Pair(&m_radio), 0);
        // Finishing well under five seconds shows the agent answered while Pair was waiting.
        QVERIFY2(t.elapsed() < 5000, "Pair waited for its own agent");
        QCOMPARE(calls.load(), 1);
        QCOMPARE(number.load(), 424242u);
        QCOMPARE(sender.load(), static_cast<QObject*>(&device));
        QVERIFY2(!onUiThread, "the agent answers on its own thread while Pair blocks this one");
        QVERIFY(paired());
        // The simulation records which agent method it called and what the agent answered.
        const QVariantMap log = m_bluez->pairingLog(m_phonePath);
        QCOMPARE(log.value(QStringLiteral("Method")).toString(), QStringLiteral("RequestConfirmation"));
        QCOMPARE(log.value(QStringLiteral("Answer")).toString(), QStringLiteral("ok"));
        // pairing again: already paired
        QCOMPARE(device.Pair(&m_radio), int(WCL_E_BLUETOOTH_ALREADY_PAIRED));
        QCOMPARE(wclGetErrorMessage(device.Pair(&m_radio)), QStringLiteral("Device is already paired."));
        QCOMPARE(calls.load(), 1);
    }

    void numericComparisonRefused_data()
    {
        QTest::addColumn<int>("handler"); // 0 unbound, 1 leaves false, 2 throws
        QTest::newRow("no handler") << 0;
        QTest::newRow("handler says no") << 1;
        QTest::newRow("handler throws") << 2;
    }
    void numericComparisonRefused()
    {
        QFETCH(int, handler);
        TwclBluetoothDevice device;
        device.SetAddress(kPhoneText);
        if (handler == 1)
            device.OnNumericComparison = [](QObject*, quint32, bool& Confirm) { Confirm = false; };
        if (handler == 2)
            device.OnNumericComparison = [](QObject*, quint32, bool&) { throw Exception(QStringLiteral("boom")); };
        // All three cases reach BlueZ as a rejection and give WCL_E_BLUETOOTH_ACCESS_DENIED, so an
        // exception thrown by the handler does not leave Pair.
        QCOMPARE(device.Pair(&m_radio), int(WCL_E_BLUETOOTH_ACCESS_DENIED));
        QCOMPARE(m_bluez->pairingLog(m_phonePath).value(QStringLiteral("Answer")).toString(),
            QStringLiteral("org.bluez.Error.Rejected"));
        QVERIFY(!paired());
    }

    // Without a bound handler the library answers itself: PIN "0000", passkey entry refused, a
    // shown passkey acknowledged; just-works makes no agent call, so the logged answer is empty.
    void otherRequestsAnsweredByTheLibrary_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("bindHandlers");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("answer");
        QTest::newRow("PIN, unbound: 0000") << "pin" << false << 0 << "0000";
        QTest::newRow("PIN, bound") << "pin" << true << 0 << "4711";
        QTest::newRow("passkey entry, unbound: refused")
            << "passkey" << false << int(WCL_E_BLUETOOTH_ACCESS_DENIED) << "org.bluez.Error.Rejected";
        QTest::newRow("passkey entry, bound") << "passkey" << true << 0 << "123456";
        QTest::newRow("passkey shown, unbound") << "notify" << false << 0 << "ok";
        QTest::newRow("passkey shown, bound") << "notify" << true << 0 << "ok";
        QTest::newRow("just works") << "justworks" << false << 0 << "";
    }
    void otherRequestsAnsweredByTheLibrary()
    {
        QFETCH(QString, mode);
        QFETCH(bool, bindHandlers);
        QFETCH(int, code);
        QFETCH(QString, answer);
        QVERIFY(m_bluez->setPairBehaviour(m_phonePath, mode, {{QStringLiteral("Passkey"), 987654u}}));
        TwclBluetoothDevice device;
        device.SetAddress(kPhoneText);
        std::atomic<int> comparisons {0};
        std::atomic<quint32> shown {0};
        device.OnNumericComparison = [&](QObject*, quint32, bool& c) {
            ++comparisons;
            c = true;
        };
        if (bindHandlers) {
            device.OnPINRequest = [](QObject*, QString& pin) { pin = QStringLiteral("4711"); };
            device.OnPasskey = [](QObject*, quint32& passkey) { passkey = 123456; };
            device.OnPasskeyNotification = [&](QObject*, quint32 passkey) { shown = passkey; };
        }
        QCOMPARE(device.Pair(&m_radio), code);
        QCOMPARE(m_bluez->pairingLog(m_phonePath).value(QStringLiteral("Answer")).toString(), answer);
        // These modes must never reach the numeric-comparison handler, even though one is bound.
        QCOMPARE(comparisons.load(), 0);
        if (mode == QLatin1String("notify") && bindHandlers)
            QCOMPARE(shown.load(), 987654u);
        // The phone ends up paired exactly when Pair returned 0.
        QCOMPARE(paired(), code == 0);
    }

    // Maps D-Bus error names from Pair to library codes and texts; NoReply shares 44 with
    // AuthenticationTimeout, and an unknown name falls back to 2.
    void bluezErrors_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("AlreadyExists") << "org.bluez.Error.AlreadyExists" << 40 << "Device is already paired.";
        QTest::newRow("AuthenticationFailed")
            << "org.bluez.Error.AuthenticationFailed" << 41 << "Authentication failed.";
        QTest::newRow("AuthenticationCanceled")
            << "org.bluez.Error.AuthenticationCanceled" << 42 << "Operation was cancelled by user.";
        QTest::newRow("AuthenticationRejected") << "org.bluez.Error.AuthenticationRejected" << 43 << "Access denied.";
        QTest::newRow("AuthenticationTimeout") << "org.bluez.Error.AuthenticationTimeout" << 44 << "Timeout.";
        QTest::newRow("ConnectionAttemptFailed")
            << "org.bluez.Error.ConnectionAttemptFailed" << 37 << "Connection attempt failed.";
        QTest::newRow("InProgress") << "org.bluez.Error.InProgress" << 35 << "Operation is already in progress.";
        QTest::newRow("NotReady") << "org.bluez.Error.NotReady" << 32 << "Bluetooth radio is not ready.";
        QTest::newRow("Failed") << "org.bluez.Error.Failed" << 36 << "Bluetooth operation failed.";
        QTest::newRow("NotSupported") << "org.bluez.Error.NotSupported" << 4 << "Feature is not supported.";
        QTest::newRow("InvalidArguments") << "org.bluez.Error.InvalidArguments" << 5 << "Invalid argument.";
        QTest::newRow("DoesNotExist") << "org.bluez.Error.DoesNotExist" << 33 << "Bluetooth device not found.";
        QTest::newRow("D-Bus NoReply") << "org.freedesktop.DBus.Error.NoReply" << 44 << "Timeout.";
        // bluetoothd gone and its bus activation failing (seen on the real system bus)
        QTest::newRow("D-Bus activation failed")
            << "org.freedesktop.DBus.Error.Spawn.ChildExited" << 30 << "Bluetooth stack is not running.";
        QTest::newRow("something new") << "org.bluez.Error.Whatever" << 2 << "Internal driver error.";
    }
    void bluezErrors()
    {
        QFETCH(QString, error);
        QFETCH(int, code);
        QFETCH(QString, text);
        QVERIFY(
            m_bluez->setPairBehaviour(m_phonePath, QStringLiteral("error"), {{QStringLiteral("ErrorName"), error}}));
        TwclBluetoothDevice device;
        device.SetAddress(kPhoneText);
        // The code comes from Pair, the text from wclGetErrorMessage, so both halves of the
        // mapping are checked.
        QCOMPARE(device.Pair(&m_radio), code);
        QCOMPARE(wclGetErrorMessage(code), text);
    }

    void pairingThatNeverEndsIsBounded()
    {
        QVERIFY(m_bluez->setPairBehaviour(m_phonePath, QStringLiteral("hang")));
        // With BlueZ never answering, the 500 ms limit bounds Pair; clearCalls makes the count
        // below cover only this attempt.
        wcl::testing::setPairTimeoutMs(500);
        m_bluez->clearCalls(m_phonePath);
        TwclBluetoothDevice device;
        device.SetAddress(kPhoneText);
        QElapsedTimer t;
        t.start();
        QCOMPARE(device.Pair(&m_radio), int(WCL_E_BLUETOOTH_TIMEOUT));
        QVERIFY(t.elapsed() < 4000);
        // On timeout the library cancels the pending pairing in BlueZ exactly once.
        QCOMPARE(m_bluez->methodCallCount(m_phonePath, QStringLiteral("CancelPairing")), 1);
    }

    void unknownDeviceAndNoStack()
    {
        TwclBluetoothDevice device;
        device.SetAddress(QStringLiteral("(01:02:03:04:05:06)"));
        QCOMPARE(device.Pair(&m_radio), int(WCL_E_BLUETOOTH_DEVICE_NOT_FOUND));
        // Pair and Unpair both return WCL_E_BLUETOOTH_DEVICE_NOT_FOUND for an address BlueZ does
        // not know.
        QCOMPARE(device.Unpair(&m_radio), int(WCL_E_BLUETOOTH_DEVICE_NOT_FOUND));
        // A null radio returns 5, the code the error table pairs with "Invalid argument.".
        QCOMPARE(device.Pair(nullptr), 5);
        m_api->Unload();
        device.SetAddress(kPhoneText);
        // After Unload even the known phone gets 13 from both Pair and Unpair.
        QCOMPARE(device.Pair(&m_radio), 13);
        QCOMPARE(device.Unpair(&m_radio), 13);
    }

    void unpairRemovesTheDevice()
    {
        TwclBluetoothDevice device;
        device.SetAddress(kPhoneText);
        device.OnNumericComparison = [](QObject*, quint32, bool& c) { c = true; };
        QCOMPARE(device.Pair(&m_radio), 0);
        QVERIFY(paired());
        std::atomic<int> calls {0};
        device.OnNumericComparison = [&](QObject*, quint32, bool& c) {
            ++calls;
            c = true;
        };
        // Unpair removes the device object from BlueZ without consulting the agent, as the
        // unchanged call count shows.
        QCOMPARE(device.Unpair(&m_radio), 0);
        QVERIFY(!m_bluez->objectExists(m_phonePath));
        QCOMPARE(calls.load(), 0);
        bool p = true;
        // Once removed, the device is unknown to every query, including a second Unpair.
        QCOMPARE(device.GetPaired(&m_radio, p), int(WCL_E_BLUETOOTH_DEVICE_NOT_FOUND));
        QCOMPARE(device.Unpair(&m_radio), int(WCL_E_BLUETOOTH_DEVICE_NOT_FOUND));
    }

    // Our agent is registered only while our own Pair runs: BlueZ makes the first
    // registered agent its default, which would take pairings started by the other
    // side, and service authorizations, away from the desktop's agent. So also after
    // BlueZ restarted the next pairing works.
    void agentRegisteredOnlyDuringOurPairing()
    {
        // Before any pairing no agent is registered with the simulation.
        QVERIFY(m_bluez->agents().isEmpty());
        QStringList during;
        TwclBluetoothDevice device;
        device.SetAddress(kPhoneText);
        device.OnNumericComparison = [&](QObject*, quint32, bool& c) {
            during = m_bluez->agents();
            c = true;
        };
        QCOMPARE(device.Pair(&m_radio), 0);
        QCOMPARE(during.size(), 1);
        // During our pairing exactly one agent is registered, at the library's agent path with
        // capability DisplayYesNo.
        QVERIFY(during.constFirst().endsWith(QStringLiteral("/org/sarnavel/wcl/agent DisplayYesNo")));
        QVERIFY(m_bluez->agents().isEmpty());
        QVERIFY(paired());

        // After a BlueZ restart, registration must happen again for the next pairing, and the
        // agent must again be gone afterwards.
        QVERIFY(m_bluez->restartBluez());
        const QString laptop = m_bluez->addDevice(kHci, QStringLiteral("00:11:22:33:44:66"), {});
        TwclBluetoothDevice second;
        second.SetAddress(QStringLiteral("(00:11:22:33:44:66)"));
        second.OnNumericComparison = [](QObject*, quint32, bool& c) { c = true; };
        QCOMPARE(second.Pair(&m_radio), 0);
        QVERIFY(m_bluez->property(laptop, kDeviceIface, QStringLiteral("Paired")).toBool());
        QVERIFY(m_bluez->agents().isEmpty());
    }

    // Only BlueZ is answered, and by BlueZ only the pairing we run: a request for
    // another device is refused. Any other client of the bus is denied outright.
    void agentAnswersOnlyBluez_data()
    {
        QTest::addColumn<bool>("fromBluez");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("error");
        const QString denied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
        const QString rejected = QStringLiteral("org.bluez.Error.Rejected");
        QTest::newRow("BlueZ, not our pairing") << true << "RequestConfirmation"
                                                << "ou" << rejected;
        QTest::newRow("BlueZ, authorization not ours") << true << "AuthorizeService"
                                                       << "os" << rejected;
        // An empty expected error means the agent must answer without error.
        QTest::newRow("BlueZ, cancel") << true << "Cancel"
                                       << "" << QString();
        QTest::newRow("rogue confirmation") << false << "RequestConfirmation"
                                            << "ou" << denied;
        QTest::newRow("rogue PIN") << false << "RequestPinCode"
                                   << "o" << denied;
        QTest::newRow("rogue passkey") << false << "RequestPasskey"
                                       << "o" << denied;
        QTest::newRow("rogue authorization") << false << "AuthorizeService"
                                             << "os" << denied;
        QTest::newRow("rogue display") << false << "DisplayPasskey"
                                       << "ouq" << denied;
        QTest::newRow("rogue cancel") << false << "Cancel"
                                      << "" << denied;
        QTest::newRow("rogue release") << false << "Release"
                                       << "" << denied;
    }
    void agentAnswersOnlyBluez()
    {
        QFETCH(bool, fromBluez);
        QFETCH(QString, method);
        QFETCH(QString, signature);
        QFETCH(QString, error);
        // The library's unique bus name, to which the agent calls are addressed.
        const QString us = bluez::Connection().uniqueName(); // the loaded library's connection
        QVERIFY(!us.isEmpty());
        QVariantList args;
        // Arguments follow the signature: 'o' the phone's path, 'u' 1234, 'q' an unsigned short 0,
        // anything else the UUID string.
        for (const QChar type : signature) {
            if (type == QLatin1Char('o'))
                args.append(QVariant::fromValue(QDBusObjectPath(m_phonePath)));
            else if (type == QLatin1Char('u'))
                args.append(1234u);
            else if (type == QLatin1Char('q'))
                args.append(QVariant::fromValue(ushort(0)));
            else
                args.append(QStringLiteral("0000110a-0000-1000-8000-00805f9b34fb"));
        }
        QString answer;
        // A script method is added to the mock so the call comes from the name owning org.bluez;
        // it returns the D-Bus error name, or an empty string on success.
        if (fromBluez) {
            // The simulated BlueZ makes the call itself, from the name that owns org.bluez.
            const QString code = QStringLiteral(
                "try:\n"
                "    self.connection.call_blocking(args[0], '/org/sarnavel/wcl/agent', 'org.bluez.Agent1', args[1],"
                " args[2], [dbus.ObjectPath(args[3]), dbus.UInt32(1234)] if args[2] == 'ou' else"
                " [dbus.ObjectPath(args[3]), args[4]] if args[2] == 'os' else [], timeout=5)\n"
                "    ret = ''\n"
                "except dbus.exceptions.DBusException as e:\n"
                "    ret = e.get_dbus_name()\n");
            const QDBusMessage added = m_bluez->call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Mock"),
                QStringLiteral("AddMethod"),
                {QStringLiteral("org.bluez.Mock"), QStringLiteral("CallAgent"), QStringLiteral("sssos"),
                    QStringLiteral("s"), code});
            QCOMPARE(added.type(), QDBusMessage::ReplyMessage);
            const QDBusMessage r
                = m_bluez->call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("CallAgent"),
                    {us, method, signature, QVariant::fromValue(QDBusObjectPath(m_phonePath)),
                        QStringLiteral("0000110a-0000-1000-8000-00805f9b34fb")});
            QCOMPARE(r.type(), QDBusMessage::ReplyMessage);
            answer = r.arguments().value(0).toString();
        } else {
            // Otherwise the test's own bus connection calls the agent directly, so the caller is
            // not BlueZ; the call blocks for up to 3000 ms.
            QDBusMessage m = QDBusMessage::createMethodCall(
                us, QStringLiteral("/org/sarnavel/wcl/agent"), QStringLiteral("org.bluez.Agent1"), method);
            m.setArguments(args);
            const QDBusMessage r = m_bluez->bus().call(m, QDBus::Block, 3000);
            // A reply that is not an error yields an empty answer, matching rows that expect no
            // error.
            answer = r.type() == QDBusMessage::ErrorMessage ? r.errorName() : QString();
        }
        QCOMPARE(answer, error);
    }
};

QTEST_MAIN(TestWclPairing)
#include "tst_wclpairing.moc"
