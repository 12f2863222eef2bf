// Device search and device queries against the simulated BlueZ.
#include "SimulatedBluez.h"
#include "wclBluetooth.h"
#include "wclTesting.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

namespace {

// Name of the simulated adapter; SimulatedBluez::adapterPath and devicePath build the BlueZ object
// paths from it.
const QString kHci = QStringLiteral("hci0");
const QString kAdapterIface = QStringLiteral("org.bluez.Adapter1");
const QString kDeviceIface = QStringLiteral("org.bluez.Device1");

// What the two events delivered, copied while the list was valid.
struct Recorder {
    QStringList events; // "started", "complete"
    QStringList addresses; // of the completion
    // Rewritten by each completion, so it reflects the latest one: a null device list means the
    // search failed.
    bool failed = false;
    // Sticky: once any event arrives on another thread it stays true for the rest of the test.
    bool offUiThread = false;
    int completions = 0;

    // The discovery object is the connection context, so both handlers are disconnected when it is
    // destroyed and stop touching this Recorder.
    void attach(TwclBluetoothDiscovery* d)
    {
        QObject::connect(
            d, &TwclBluetoothDiscovery::OnDiscoveryStarted, d, [this](QObject*, TwclBluetoothRadio* radio) {
                events << QStringLiteral("started");
                offUiThread |= QThread::currentThread() != qApp->thread();
                // Inside a lambda QVERIFY only returns from the lambda, recording a failure for
                // the running test.
                QVERIFY(radio);
            });
        QObject::connect(d, &TwclBluetoothDiscovery::OnDiscoveryComplete, d,
            [this](QObject*, TwclBluetoothRadio*, TwclBluetoothDevices* devices) {
                events << QStringLiteral("complete");
                offUiThread |= QThread::currentThread() != qApp->thread();
                ++completions;
                failed = devices == nullptr;
                // The list is copied inside the handler because the devices pointer is only used
                // during the event; the old addresses are cleared first so only the latest
                // completion's list is kept.
                addresses.clear();
                if (devices)
                    for (int i = 0; i < devices->Count(); ++i)
                        addresses << devices->Items(i)->Address();
            });
    }
    // Polls every 10 ms with qWait, which runs the event loop so queued events can arrive; returns
    // whether any completion came within ms and does not reset the counters.
    bool waitComplete(int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (completions == 0 && t.elapsed() < ms)
            QTest::qWait(10);
        return completions > 0;
    }
};

// A discovery object whose inquiry unit is 100 ms: a search of n units lasts n × 0.1 s.
class ShortDiscovery : public TwclBluetoothDiscovery {
public:
    // The unit is set on this object only; inquiryUnitIsPerObject checks that other objects keep
    // their default.
    ShortDiscovery() { wcl::testing::setInquiryUnitMs(*this, 100); }
};

} // namespace

class TestWclDiscovery : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<SimulatedBluez> m_bluez;
    std::unique_ptr<TwclAPI> m_api;
    // Kept across tests; loadWithAdapter overwrites it with a copy of the radio enumerated after
    // Load.
    TwclBluetoothRadio m_radio;

    // Adds hci0, loads the library, then expects exactly one enumerated radio and copies it into
    // m_radio; any step failing returns false so callers can wrap the whole setup in QVERIFY.
    bool loadWithAdapter(const QVariantMap& options = {})
    {
        if (m_bluez->addAdapter(kHci, QStringLiteral("pc"), true, options).isEmpty())
            return false;
        if (m_api->Load() != 0)
            return false;
        TwclBluetoothDiscovery d;
        TwclBluetoothRadios radios;
        if (d.EnumRadios(&radios) != 0 || radios.Count() != 1)
            return false;
        m_radio.Assign(*radios.Items(0));
        return true;
    }
    // Reads BlueZ's own Discovering property from the simulation, independent of what the library
    // believes.
    bool adapterDiscovering()
    {
        return m_bluez->property(SimulatedBluez::adapterPath(kHci), kAdapterIface, QStringLiteral("Discovering"))
            .toBool();
    }

private Q_SLOTS:
    // A fresh simulation and library object per test, so adapters, devices and failures set up by
    // one test never reach the next.
    void init()
    {
        m_bluez = std::make_unique<SimulatedBluez>();
        QVERIFY2(m_bluez->start(), qPrintable(m_bluez->lastError()));
        m_api = std::make_unique<TwclAPI>();
    }
    void cleanup()
    {
        // The library is unloaded before it and the simulation are destroyed, so it still has a
        // bus to talk to while shutting down.
        m_api->Unload();
        m_api.reset();
        m_bluez.reset();
    }

    // The device's address form is the 17-character BlueZ text wrapped in parentheses, 19
    // characters in all; the 18- and 20-character rows show the length is exact.
    void addressValidation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("stored");
        QTest::newRow("upper") << "(00:1A:7D:DA:71:0B)" << true << "(00:1A:7D:DA:71:0B)";
        QTest::newRow("lower") << "(aa:bb:cc:dd:ee:ff)" << true << "(AA:BB:CC:DD:EE:FF)";
        QTest::newRow("mixed") << "(aA:0b:Cc:1d:Ee:2F)" << true << "(AA:0B:CC:1D:EE:2F)";
        QTest::newRow("no parentheses") << "00:1A:7D:DA:71:0B" << false << "";
        QTest::newRow("18 chars") << "(00:1A:7D:DA:71:0)" << false << "";
        QTest::newRow("20 chars") << "(00:1A:7D:DA:71:0BB)" << false << "";
        QTest::newRow("dash separators") << "(00-1A-7D-DA-71-0B)" << false << "";
        QTest::newRow("non-hex letter") << "(00:1G:7D:DA:71:0B)" << false << "";
        QTest::newRow("colon misplaced") << "(001:A7:DDA:71:0B)" << false << "";
        QTest::newRow("paren inside") << "(00:1A:7D:DA:71:0))" << false << "";
        QTest::newRow("swapped parens") << ")00:1A:7D:DA:71:0B(" << false << "";
        QTest::newRow("space") << "(00:1A:7D:DA:71: B)" << false << "";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("error cell") << "Error: 2" << false << "";
        QTest::newRow("full-width digit") << QString::fromUtf8("(00:1A:7D:DA:71:0０)") << false << "";
    }
    void addressValidation()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, stored);
        TwclBluetoothDevice device;
        // A new device starts at the all-zero address, which is also what a refused SetAddress
        // must leave in place.
        QCOMPARE(device.Address(), QStringLiteral("(00:00:00:00:00:00)"));
        QCOMPARE(TwclBluetoothDevice::IsValidAddress(text), valid);
        if (valid) {
            device.SetAddress(text);
            QCOMPARE(device.Address(), stored);
            // Setting the stored, already upper-cased text again must leave it unchanged.
            device.SetAddress(device.Address()); // same address: no change
            QCOMPARE(device.Address(), stored);
        } else {
            try {
                device.SetAddress(text);
                QFAIL("no error raised");
            } catch (const EwclError& e) {
                // The message is the rejected text followed by a fixed sentence, with no
                // normalisation of the text.
                QCOMPARE(e.Message(), text + QStringLiteral(" is not valid Bluetooth address."));
            }
            // A refused SetAddress leaves the previous address untouched.
            QCOMPARE(device.Address(), QStringLiteral("(00:00:00:00:00:00)"));
        }
    }

    // Fast false: only what is seen during this search, in the order seen.
    void freshSearchReportsSeenDevicesInOrder()
    {
        QVERIFY(loadWithAdapter());
        // Two devices BlueZ already knows: 99 never shows up during the search, 77 also shows up
        // as nearby at 40 ms.
        m_bluez->addDevice(
            kHci, QStringLiteral("00:00:00:00:00:99"), {{QStringLiteral("Name"), QStringLiteral("remembered, away")}});
        m_bluez->addDevice(
            kHci, QStringLiteral("00:00:00:00:00:77"), {{QStringLiteral("Name"), QStringLiteral("remembered, near")}});
        m_bluez->addNearbyDevice(kHci, QStringLiteral("00:11:22:33:44:01"),
            {{QStringLiteral("Name"), QStringLiteral("Phone")}, {QStringLiteral("Class"), 0x20Cu},
                {QStringLiteral("DelayMs"), 20u}});
        // Seen order follows DelayMs: 01 at 20 ms, 77 at 40 ms, aa…02 at 60 ms, so the expected
        // list is 01, 77, 02 and excludes 99.
        m_bluez->addNearbyDevice(kHci, QStringLiteral("00:00:00:00:00:77"), {{QStringLiteral("DelayMs"), 40u}});
        m_bluez->addNearbyDevice(kHci, QStringLiteral("aa:bb:cc:dd:ee:02"), {{QStringLiteral("DelayMs"), 60u}});
        ShortDiscovery discovery;
        Recorder rec;
        rec.attach(&discovery);
        // Ten units of 100 ms give a one-second search; Discovery returns 0 at once and reports
        // through the two events later.
        QCOMPARE(discovery.Discovery(&m_radio, 10, false), 0);
        QVERIFY(discovery.Discovering());
        QVERIFY(rec.waitComplete());
        QCOMPARE(rec.events, (QStringList {QStringLiteral("started"), QStringLiteral("complete")}));
        QVERIFY(!rec.failed);
        QVERIFY(!rec.offUiThread);
        QCOMPARE(rec.addresses,
            (QStringList {QStringLiteral("(00:11:22:33:44:01)"), QStringLiteral("(00:00:00:00:00:77)"),
                QStringLiteral("(AA:BB:CC:DD:EE:02)")}));
        QVERIFY(!discovery.Discovering());
        // When the time is up the library must also stop BlueZ's own discovery, not just report
        // completion.
        QVERIFY2(!adapterDiscovering(), "BlueZ's discovery must be stopped when time is up");
        // Waiting longer checks that no second completion follows the first.
        QTest::qWait(200);
        QCOMPARE(rec.completions, 1);
    }

    void fastSearchReportsEverythingKnown()
    {
        QVERIFY(loadWithAdapter());
        m_bluez->addDevice(kHci, QStringLiteral("00:00:00:00:00:99"));
        m_bluez->addNearbyDevice(kHci, QStringLiteral("00:11:22:33:44:01"));
        ShortDiscovery discovery;
        Recorder rec;
        rec.attach(&discovery);
        // With the third argument true, known and newly seen devices are both reported; their
        // order is not fixed, so the list is checked by membership.
        QCOMPARE(discovery.Discovery(&m_radio, 10, true), 0);
        QVERIFY(rec.waitComplete());
        QVERIFY(!rec.failed);
        QCOMPARE(rec.addresses.size(), 2);
        QVERIFY(rec.addresses.contains(QStringLiteral("(00:00:00:00:00:99)")));
        QVERIFY(rec.addresses.contains(QStringLiteral("(00:11:22:33:44:01)")));
    }

    void nothingFoundIsAnEmptyList()
    {
        QVERIFY(loadWithAdapter());
        m_bluez->addDevice(kHci, QStringLiteral("00:00:00:00:00:99")); // known, not around
        ShortDiscovery discovery;
        Recorder rec;
        rec.attach(&discovery);
        // One unit of 100 ms; the known but absent device must not appear, and an empty list still
        // counts as success.
        QCOMPARE(discovery.Discovery(&m_radio, 1, false), 0);
        QVERIFY(rec.waitComplete());
        QVERIFY(!rec.failed);
        QVERIFY(rec.addresses.isEmpty());
    }

    // The unit belongs to the object: a shortened one leaves the others at 1.28 s.
    void inquiryUnitIsPerObject()
    {
        QVERIFY(loadWithAdapter());
        ShortDiscovery quick;
        TwclBluetoothDiscovery plain;
        QCOMPARE(wcl::testing::inquiryUnitMs(quick), 100);
        // A plain object keeps the 1280 ms unit even after another object shortened its own.
        QCOMPARE(wcl::testing::inquiryUnitMs(plain), 1280);
        Recorder rec;
        rec.attach(&plain);
        QElapsedTimer t;
        t.start();
        QCOMPARE(plain.Discovery(&m_radio, 1, false), 0);
        QVERIFY(rec.waitComplete(10000));
        QVERIFY(!rec.failed);
        // A one-unit search must take at least 1200 ms, allowing 80 ms of timer slack below 1280.
        QVERIFY2(t.elapsed() >= 1200, qPrintable(QString::number(t.elapsed())));
    }

    void secondRequestWhileRunning()
    {
        QVERIFY(loadWithAdapter());
        m_bluez->addNearbyDevice(kHci, QStringLiteral("00:11:22:33:44:01"));
        ShortDiscovery discovery, other;
        Recorder rec, otherRec;
        rec.attach(&discovery);
        otherRec.attach(&other);
        QCOMPARE(discovery.Discovery(&m_radio, 10, false), 0);
        // A second request while a search runs returns 21 both from the same object and from
        // another one, and the running search is unaffected.
        QCOMPARE(discovery.Discovery(&m_radio, 3, false), 21);
        QCOMPARE(other.Discovery(&m_radio, 3, false), 21);
        QVERIFY(rec.waitComplete());
        QCOMPARE(rec.addresses, QStringList {QStringLiteral("(00:11:22:33:44:01)")});
        QCOMPARE(rec.completions, 1);
        // A refused request raises neither event on the refused object.
        QVERIFY(otherRec.events.isEmpty());
        // and afterwards a new search is accepted
        QCOMPARE(other.Discovery(&m_radio, 1, false), 0);
        QVERIFY(otherRec.waitComplete());
    }

    void refusedSearchRaisesNoEvent_data()
    {
        // Each setup produces one way of refusing the search; the expected code is returned
        // synchronously.
        QTest::addColumn<int>("setup"); // 0 not loaded, 1 no radio, 2 timeout 0, 3 foreign stack
        QTest::addColumn<int>("code");
        QTest::newRow("no stack loaded") << 0 << 13;
        QTest::newRow("no radio object") << 1 << 5;
        QTest::newRow("timeout 0") << 2 << 5;
        QTest::newRow("BlueSoleil radio") << 3 << 14;
    }
    void refusedSearchRaisesNoEvent()
    {
        QFETCH(int, setup);
        QFETCH(int, code);
        if (setup == 0) {
            m_bluez->addAdapter();
            // m_radio persists between tests, so it is reset here to keep an earlier radio from
            // being used by this row.
            m_radio.Assign(TwclBluetoothRadio());
        } else {
            QVERIFY(loadWithAdapter());
        }
        TwclBluetoothRadio foreign;
        TwclBluetoothRadio bluez;
        if (setup == 0) {
            // a BlueZ radio from an earlier load, used after none is loaded
            QCOMPARE(m_api->Load(), 0);
            TwclBluetoothDiscovery d;
            TwclBluetoothRadios radios;
            QCOMPARE(d.EnumRadios(&radios), 0);
            bluez.Assign(*radios.Items(0));
            m_api->Unload();
        }
        ShortDiscovery discovery;
        Recorder rec;
        rec.attach(&discovery);
        int got = -1;
        switch (setup) {
        case 0:
            got = discovery.Discovery(&bluez, 1, false);
            break;
        case 1:
            got = discovery.Discovery(nullptr, 1, false);
            break;
        case 2:
            got = discovery.Discovery(&m_radio, 0, false);
            break;
        default:
            // A default-constructed radio that enumeration did not produce.
            got = discovery.Discovery(&foreign, 1, false);
            break;
        }
        QCOMPARE(got, code);
        QVERIFY(!discovery.Discovering());
        // After 300 ms of event processing, still no event may have been delivered for the refused
        // search.
        QTest::qWait(300);
        QVERIFY(rec.events.isEmpty());
    }

    void startRefusedByBluezFails()
    {
        QVERIFY(loadWithAdapter());
        // BlueZ is made to fail StartDiscovery; Discovery still returns 0, and the failure arrives
        // as started followed by a completion with a null list.
        QVERIFY(m_bluez->setDiscoveryError(kHci, QStringLiteral("org.bluez.Error.NotReady")));
        ShortDiscovery discovery;
        Recorder rec;
        rec.attach(&discovery);
        QCOMPARE(discovery.Discovery(&m_radio, 3, false), 0);
        QVERIFY(rec.waitComplete(3000));
        QCOMPARE(rec.events, (QStringList {QStringLiteral("started"), QStringLiteral("complete")}));
        QVERIFY(rec.failed);
    }

    void bluezVanishingFailsTheSearch()
    {
        QVERIFY(loadWithAdapter());
        ShortDiscovery discovery;
        Recorder rec;
        rec.attach(&discovery);
        QCOMPARE(discovery.Discovery(&m_radio, 50, false), 0); // 5 s
        // Waits for "started", so BlueZ is killed while the search is known to be running.
        QTRY_COMPARE(rec.events.size(), 1);
        QElapsedTimer t;
        t.start();
        QVERIFY(m_bluez->killBluez());
        QVERIFY(rec.waitComplete(3000));
        // The failure must be reported well before the five-second search would have ended on its
        // own.
        QVERIFY(t.elapsed() < 3000);
        QVERIFY(rec.failed);
        QTest::qWait(200);
        QCOMPARE(rec.completions, 1);
        // BlueZ back: the next search works
        QVERIFY(m_bluez->restartBluez());
        m_bluez->addNearbyDevice(kHci, QStringLiteral("00:11:22:33:44:01"));
        Recorder rec2;
        rec2.attach(&discovery);
        QCOMPARE(discovery.Discovery(&m_radio, 10, false), 0);
        QVERIFY(rec2.waitComplete());
        QCOMPARE(rec2.addresses, QStringList {QStringLiteral("(00:11:22:33:44:01)")});
    }

    void adapterRemovedFailsTheSearch()
    {
        QVERIFY(loadWithAdapter());
        ShortDiscovery discovery;
        Recorder rec;
        rec.attach(&discovery);
        QCOMPARE(discovery.Discovery(&m_radio, 50, false), 0);
        QTRY_COMPARE(rec.events.size(), 1);
        // Removing the adapter through the mock while searching must fail the search.
        QCOMPARE(m_bluez->callMock(QStringLiteral("RemoveAdapter"), {kHci}).type(), QDBusMessage::ReplyMessage);
        QVERIFY(rec.waitComplete(3000));
        QVERIFY(rec.failed);
        TwclBluetoothRadios radios;
        QCOMPARE(discovery.EnumRadios(&radios), 0);
        QCOMPARE(radios.Count(), 0);
        // m_radio still holds the removed adapter, so the next search is refused with the
        // radio-unavailable code.
        QCOMPARE(discovery.Discovery(&m_radio, 1, false), int(WCL_E_BLUETOOTH_RADIO_UNAVAILABLE));
    }

    // The window's shutdown: Unload while a search runs reports a failed search
    // at once, while the caller (and what the handler touches) still exists.
    void unloadDuringSearch_data()
    {
        // True calls Unload right after Discovery returns, before the start reply or the started
        // event can be delivered.
        QTest::addColumn<bool>("beforeStartReply");
        QTest::newRow("running") << false;
        QTest::newRow("just requested") << true;
    }
    void unloadDuringSearch()
    {
        QFETCH(bool, beforeStartReply);
        QVERIFY(loadWithAdapter());
        m_bluez->addNearbyDevice(kHci, QStringLiteral("00:11:22:33:44:01"));
        auto discovery = std::make_unique<ShortDiscovery>();
        auto list = std::make_unique<QStringList>(); // stands for the window's controls
        Recorder rec;
        rec.attach(discovery.get());
        // This handler dereferences the list, which is reset at 494; the count check after the
        // wait shows no later completion reaches it.
        QObject::connect(discovery.get(), &TwclBluetoothDiscovery::OnDiscoveryComplete, discovery.get(),
            [&list](QObject*, TwclBluetoothRadio*, TwclBluetoothDevices* devices) {
                list->append(devices ? QStringLiteral("list") : QStringLiteral("failed"));
            });
        QCOMPARE(discovery->Discovery(&m_radio, 50, false), 0);
        if (!beforeStartReply)
            QTRY_COMPARE(rec.events.size(), 1);
        QCOMPARE(m_api->Unload(), 0);
        // reported inside Unload
        QCOMPARE(rec.events, (QStringList {QStringLiteral("started"), QStringLiteral("complete")}));
        QVERIFY(rec.failed);
        QCOMPARE(*list, QStringList {QStringLiteral("failed")});
        list.reset();
        discovery.reset();
        QTest::qWait(300); // late replies must find nothing to call
        QCOMPARE(rec.completions, 1);
        // BlueZ's discovery must end, though not necessarily by the time Unload returns, hence the
        // retrying check.
        QTRY_VERIFY(!adapterDiscovering());
    }

    void discoveryObjectFreedDuringSearch()
    {
        QVERIFY(loadWithAdapter());
        auto discovery = std::make_unique<ShortDiscovery>();
        Recorder rec;
        rec.attach(discovery.get());
        // The object is destroyed before the event loop runs, so not even the started event may be
        // delivered afterwards.
        QCOMPARE(discovery->Discovery(&m_radio, 50, false), 0);
        discovery.reset();
        QTest::qWait(300);
        QVERIFY(rec.events.isEmpty());
        QTRY_VERIFY(!adapterDiscovering());
        ShortDiscovery next;
        // The destroyed object must no longer count as a running search, so another object's
        // request is accepted.
        QCOMPARE(next.Discovery(&m_radio, 1, false), 0);
    }

    // The completion handler starts a new search on the radio it was given; it must be accepted,
    // so the first search counts as finished before its completion event is raised.
    void handlerMayStartTheNextSearch()
    {
        QVERIFY(loadWithAdapter());
        ShortDiscovery discovery;
        int completions = 0;
        int restart = -1;
        QObject::connect(&discovery, &TwclBluetoothDiscovery::OnDiscoveryComplete, &discovery,
            [&](QObject*, TwclBluetoothRadio* radio, TwclBluetoothDevices*) {
                if (++completions == 1)
                    restart = discovery.Discovery(radio, 1, false);
            });
        QCOMPARE(discovery.Discovery(&m_radio, 1, false), 0);
        QTRY_COMPARE(completions, 2);
        QCOMPARE(restart, 0);
    }

    void deviceQueries()
    {
        QVERIFY(loadWithAdapter());
        const QString named = QStringLiteral("00:11:22:33:44:01");
        const QString nameless = QStringLiteral("00:11:22:33:44:02");
        const QString topBit = QStringLiteral("00:11:22:33:44:03");
        const QString failing = QStringLiteral("00:11:22:33:44:04");
        m_bluez->addDevice(kHci, named,
            {{QStringLiteral("Name"), QStringLiteral("Phone ☎")}, {QStringLiteral("Class"), 0x20Cu},
                {QStringLiteral("Paired"), true}});
        m_bluez->addDevice(kHci, nameless);
        m_bluez->addDevice(
            kHci, topBit, {{QStringLiteral("Name"), QStringLiteral("Odd")}, {QStringLiteral("Class"), 0x8000020Cu}});
        m_bluez->addDevice(
            kHci, failing, {{QStringLiteral("Name"), QStringLiteral("Mute")}, {QStringLiteral("Class"), 0x5A020Cu}});
        // Only reading Alias fails for this device, so the name query fails while class and paired
        // queries still succeed.
        QVERIFY(m_bluez->failProperty(SimulatedBluez::devicePath(kHci, failing), kDeviceIface, QStringLiteral("Alias"),
            QStringLiteral("org.bluez.Error.Failed"), QStringLiteral("get")));
        TwclBluetoothDevice device;
        quint32 cod = 0;
        QString name;
        bool paired = false;

        device.SetAddress(QLatin1Char('(') + named + QLatin1Char(')'));
        QCOMPARE(device.GetClassOfDevice(&m_radio, cod), 0);
        // 0x20C reads back as 524.
        QCOMPARE(cod, 524u);
        QCOMPARE(device.GetName(&m_radio, name), 0);
        QCOMPARE(name, QStringLiteral("Phone ☎"));
        QCOMPARE(device.GetPaired(&m_radio, paired), 0);
        QVERIFY(paired);

        device.SetAddress(QLatin1Char('(') + nameless + QLatin1Char(')'));
        // BlueZ leaves Class out when the class is 0
        QCOMPARE(device.GetClassOfDevice(&m_radio, cod), 0);
        QCOMPARE(cod, 0u);
        QCOMPARE(device.GetName(&m_radio, name), 0);
        // The nameless device's name is BlueZ's alias, so the library returns the alias rather
        // than an empty name.
        QCOMPARE(name, QStringLiteral("00-11-22-33-44-02")); // BlueZ's alias of a nameless device
        QCOMPARE(device.GetPaired(&m_radio, paired), 0);
        QVERIFY(!paired);

        device.SetAddress(QLatin1Char('(') + topBit + QLatin1Char(')'));
        QCOMPARE(device.GetClassOfDevice(&m_radio, cod), 0);
        QCOMPARE(cod, 0x8000020Cu);
        // 0x8000020C is above the largest signed 32-bit value, showing the class is not passed
        // through a signed type.
        QVERIFY(cod > 2147483647u);

        device.SetAddress(QLatin1Char('(') + failing + QLatin1Char(')'));
        // A failing Alias read gives WCL_E_BLUETOOTH_OPERATION_FAILED, so the name is taken from
        // Alias.
        QCOMPARE(device.GetName(&m_radio, name), int(WCL_E_BLUETOOTH_OPERATION_FAILED));
        QCOMPARE(device.GetClassOfDevice(&m_radio, cod), 0);
        QCOMPARE(device.GetPaired(&m_radio, paired), 0);

        device.SetAddress(QStringLiteral("(01:02:03:04:05:06)")); // BlueZ has never heard of it
        // A valid address BlueZ has no object for gives WCL_E_BLUETOOTH_DEVICE_NOT_FOUND rather
        // than empty data.
        QCOMPARE(device.GetName(&m_radio, name), int(WCL_E_BLUETOOTH_DEVICE_NOT_FOUND));
        QCOMPARE(device.GetPaired(&m_radio, paired), int(WCL_E_BLUETOOTH_DEVICE_NOT_FOUND));
    }

    void devicesListOwnsItems()
    {
        TwclBluetoothDevices devices;
        QCOMPARE(devices.Count(), 0);
        devices.Add(QStringLiteral("(00:11:22:33:44:55)"));
        QCOMPARE(devices.Count(), 1);
        QCOMPARE(devices.Items(0)->Address(), QStringLiteral("(00:11:22:33:44:55)"));
        // Items checks its index against both ends and throws EListError for 1 and for -1 with one
        // item held.
        QVERIFY_THROWS_EXCEPTION(EListError, devices.Items(1));
        QVERIFY_THROWS_EXCEPTION(EListError, devices.Items(-1));
        // Add applies the same address check as SetAddress and, on refusal, adds nothing.
        QVERIFY_THROWS_EXCEPTION(EwclError, devices.Add(QStringLiteral("nonsense")));
        QCOMPARE(devices.Count(), 1);
    }
};

QTEST_MAIN(TestWclDiscovery)
#include "tst_wcldiscovery.moc"
