// The radio list and the two switches of the window, against the simulated BlueZ.
#include "Controls.h"
#include "MessageBoxSpy.h"
#include "RadioControl.h"
#include "SimulatedBluez.h"
#include "TfmVelkor.h"
#include "wclBluetooth.h"
#include "wclTesting.h"

#include <QSignalSpy>
#include <QTest>
#include <QTreeWidgetItem>

using vcl::MessageBoxSpy;
using vcl::MsgType;

namespace {
// Adapter1 is the interface name that AdapterPath's properties sit under in the simulated BlueZ,
// and adapterProp reads through it; AddressText is AdapterAddress in parentheses, which is how the
// row caption shows the address.
const QString Adapter1 = QStringLiteral("org.bluez.Adapter1");
const QString Hci0 = QStringLiteral("hci0");
const QString AdapterPath = QStringLiteral("/org/bluez/hci0");
const QString AdapterAddress = QStringLiteral("00:1A:7D:DA:71:13");
const QString AddressText = QStringLiteral("(00:1A:7D:DA:71:13)");
// NotSupported is the D-Bus error name the simulation is told to return, so the tests can check
// how the window reports a refused read or write.
const QString NotSupported = QStringLiteral("org.bluez.Error.NotSupported");
// NoApi, NoTransport and FeatureNotSupported are compared word for word with the texts
// MessageBoxSpy records, so any change to the library's message wording breaks these tests.
const QString NoApi = QStringLiteral("No Bluetooth API was found.");
const QString NoTransport = QStringLiteral("Specified transport is not available.");
const QString FeatureNotSupported = QStringLiteral("Feature is not supported.");

// Sub-items of a radio row.
enum { ApiCell = 0, ConnectableCell = 1, DiscoverableCell = 2, NameCell = 3 };

// A window as FormCreate leaves it (library loaded), without the update wizard.
std::unique_ptr<TfmVelkor> makeWindow()
{
    // Load is called here but EnumBLDevice is not, so each test decides when the list fills and
    // can install a MessageBoxSpy first, which keeps boxes from window creation out of its counts.
    auto w = std::make_unique<TfmVelkor>();
    w->wclAPI->Load();
    return w;
}

QString cell(TListView* list, int sub)
{
    // Reads from the selected row rather than from row 0, so every check through cell also checks
    // that the fill selected the adapter's row.
    return TListView::SubItem(list->Selected(), sub);
}

QString yesNo(bool b)
{
    return b ? QStringLiteral("Yes") : QStringLiteral("No");
}

// The user switches a slider with the keyboard: Home is On, End is Off.
void userSets(TAdvSmoothSlider* slider, TAdvSmoothSliderState state)
{
    // Keys go through the slider's own key handling, so a disabled slider ignores them;
    // withoutBluez depends on that when it counts boxes.
    QTest::keyClick(slider, state == ssOn ? Qt::Key_Home : Qt::Key_End);
}
} // namespace

class TestRadioWindow : public QObject {
    Q_OBJECT
private:
    // Created fresh by startBluez in each test and reset in cleanup, so adapters, failures and a
    // killed or frozen BlueZ never carry over into the next test or data row.
    std::unique_ptr<SimulatedBluez> m_bluez;

    // Returns false after logging lastError, so QVERIFY(startBluez()) fails with the reason in the
    // output.
    bool startBluez()
    {
        m_bluez = std::make_unique<SimulatedBluez>();
        if (!m_bluez->start()) {
            qWarning() << m_bluez->lastError();
            return false;
        }
        return true;
    }
    // An invalid connectable QVariant stands for a BlueZ whose adapter has no Connectable
    // property; the 0u literal keeps DiscoverableTimeout an unsigned integer inside the QVariant.
    QString addAdapter(bool discoverable, const QVariant& connectable, bool powered = true)
    {
        return m_bluez->addAdapter(Hci0, QStringLiteral("sarnavel-test"), connectable,
            {{QStringLiteral("Address"), AdapterAddress}, {QStringLiteral("Powered"), powered},
                {QStringLiteral("Discoverable"), discoverable}, {QStringLiteral("DiscoverableTimeout"), 0u}});
    }
    // Reads the radio's state from the simulation itself, not through the window, so it gives the
    // real value to compare with the cells and sliders.
    QVariant adapterProp(const QString& name) { return m_bluez->property(AdapterPath, Adapter1, name); }

private Q_SLOTS:
    // Bounds every library call, so the tests that freeze BlueZ end; the 15000 ms limit in
    // bluezRestartsWhileOpen relies on this bound.
    void initTestCase() { wcl::testing::setCallTimeoutMs(1500); }
    void cleanup() { m_bluez.reset(); }

    // One adapter: one selected row, sliders enabled showing its flags, nothing written, no box.
    void fillShowsTheAdapter_data()
    {
        QTest::addColumn<bool>("discoverable");
        QTest::addColumn<QVariant>("connectable"); // invalid: BlueZ without Adapter1.Connectable
        QTest::addColumn<bool>("powered");
        QTest::addColumn<bool>("shownConnectable");
        QTest::newRow("discoverable, not connectable") << true << QVariant(false) << true << false;
        QTest::newRow("hidden, connectable") << false << QVariant(true) << true << true;
        // Without Connectable the shown flag follows Powered: powered true shows Yes, and the
        // powered-off row below shows No.
        QTest::newRow("old BlueZ, powered") << false << QVariant() << true << true;
        QTest::newRow("old BlueZ, powered off") << false << QVariant() << false << false;
    }
    void fillShowsTheAdapter()
    {
        QFETCH(bool, discoverable);
        QFETCH(QVariant, connectable);
        QFETCH(bool, powered);
        QFETCH(bool, shownConnectable);
        QVERIFY(startBluez());
        addAdapter(discoverable, connectable, powered);
        auto w = makeWindow();
        // Before the fill there is no radio, so both sliders start disabled.
        QVERIFY(!w->Slider1->isEnabled() && !w->Slider2->isEnabled());
        // Clears the calls made while the window was created, so the Set count below covers only
        // EnumBLDevice.
        m_bluez->clearCalls(AdapterPath);

        MessageBoxSpy boxes;
        w->EnumBLDevice();

        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(w->lvRadios->RowCount(), 1);
        // A single adapter ends up selected without any user action.
        QCOMPARE(w->lvRadios->Selected(), w->lvRadios->Row(0));
        QCOMPARE(TListView::Caption(w->lvRadios->Row(0)), AddressText);
        QCOMPARE(cell(w->lvRadios, ApiCell), QStringLiteral("BlueZ"));
        QCOMPARE(cell(w->lvRadios, ConnectableCell), yesNo(shownConnectable));
        QCOMPARE(cell(w->lvRadios, DiscoverableCell), yesNo(discoverable));
        QCOMPARE(cell(w->lvRadios, NameCell), QStringLiteral("sarnavel-test"));
        QVERIFY(w->Slider1->isEnabled() && w->Slider2->isEnabled());
        // Slider1 follows Discoverable and Slider2 follows the shown connectable flag, which is
        // Powered on an old BlueZ.
        QCOMPARE(w->Slider1->State(), discoverable ? ssOn : ssOff);
        QCOMPARE(w->Slider2->State(), shownConnectable ? ssOn : ssOff);
        // Filling the list only reads.
        QCOMPARE(m_bluez->methodCallCount(AdapterPath, QStringLiteral("Set")), 0);
        // Backs up the Set count: the stored flags still hold their start values after the fill.
        QCOMPARE(adapterProp(QStringLiteral("Discoverable")), QVariant(discoverable));
        QCOMPARE(adapterProp(QStringLiteral("Powered")), QVariant(powered));
    }

    // No BlueZ on the bus: one box at the fill, then the library's box and the warning
    // before every operation that needs the working radio, and nothing else.
    void withoutBluez()
    {
        QVERIFY(startBluez());
        // BlueZ leaves the bus while the simulated bus itself keeps running, so calls fail for
        // lack of the service.
        QVERIFY(m_bluez->killBluez());
        auto w = makeWindow();
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        // The fill shows only the transport error, as an Error box with the caption エラー (error).
        QCOMPARE(boxes.texts(), QStringList {NoTransport});
        QCOMPARE(boxes.messages().first().type, MsgType::Error);
        QCOMPARE(boxes.messages().first().caption, QStringLiteral("エラー"));
        QCOMPARE(w->lvRadios->RowCount(), 0);
        QVERIFY(!w->Slider1->isEnabled() && !w->Slider2->isEnabled());
        // Disabled sliders take no keys.
        userSets(w->Slider1, ssOff);
        QCOMPARE(boxes.count(), 1);

        // Each later call through RadioControl shows the library's NoTransport box and then the
        // NoApi warning, captioned 警告 (warning).
        const QStringList twoBoxes {NoTransport, NoApi};
        boxes.clear();
        // Called on RadioControl directly because the disabled sliders cannot reach it.
        w->findChild<RadioControl*>()->SetDiscoverable(true);
        QCOMPARE(boxes.texts(), twoBoxes);
        QCOMPARE(boxes.messages().last().type, MsgType::Warning);
        QCOMPARE(boxes.messages().last().caption, QStringLiteral("警告"));
        boxes.clear();
        // With no radio reachable, getConnectable returns false after showing both boxes.
        QCOMPARE(w->findChild<RadioControl*>()->getConnectable(), false);
        QCOMPARE(boxes.texts(), twoBoxes);
        boxes.clear();
        w->findChild<RadioControl*>()->RefreshRadio();
        QCOMPARE(boxes.texts(), twoBoxes);
        QCOMPARE(w->lvRadios->RowCount(), 0);
    }

    // BlueZ answers but has no adapter: no row, no box at the fill; the warning alone later.
    void withoutAdapter()
    {
        QVERIFY(startBluez());
        auto w = makeWindow();
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(w->lvRadios->RowCount(), 0);
        QVERIFY(!w->Slider1->isEnabled() && !w->Slider2->isEnabled());
        // GetSelectedRadio finds no radio and shows the NoApi warning, which is why the box list
        // below holds NoApi after a fill that showed nothing.
        QVERIFY(!w->findChild<RadioControl*>()->GetSelectedRadio());
        QCOMPARE(boxes.texts(), QStringList {NoApi});
    }

    // An accepted switch: no box, the cell follows, the other slider stays.
    void switchAccepted_data()
    {
        QTest::addColumn<int>("slider"); // 1 discoverable, 2 connectable
        QTest::addColumn<bool>("on");
        QTest::addColumn<QVariant>("connectable");
        QTest::addColumn<QString>("bluezProperty");
        QTest::newRow("discoverable on") << 1 << true << QVariant(true) << "Discoverable";
        QTest::newRow("discoverable off") << 1 << false << QVariant(true) << "Discoverable";
        QTest::newRow("connectable off") << 2 << false << QVariant(true) << "Connectable";
        QTest::newRow("connectable on") << 2 << true << QVariant(true) << "Connectable";
        // BlueZ before 5.79 has no Connectable: the switch is Powered there.
        QTest::newRow("old BlueZ: connectable off") << 2 << false << QVariant() << "Powered";
        QTest::newRow("old BlueZ: connectable on") << 2 << true << QVariant() << "Powered";
    }
    void switchAccepted()
    {
        QFETCH(int, slider);
        QFETCH(bool, on);
        QFETCH(QVariant, connectable);
        QFETCH(QString, bluezProperty);
        QVERIFY(startBluez());
        // Start from the opposite of the target, with discoverable on so a side effect shows.
        const bool startDiscoverable = slider == 1 ? !on : true;
        const bool startConnectable = slider == 2 ? !on : true;
        // On an old BlueZ the connectable start state goes into Powered; with Connectable present
        // Powered stays true.
        addAdapter(startDiscoverable, connectable.isValid() ? QVariant(startConnectable) : QVariant(),
            connectable.isValid() ? true : startConnectable);
        auto w = makeWindow();
        w->EnumBLDevice();
        TAdvSmoothSlider* used = slider == 1 ? w->Slider1 : w->Slider2;
        TAdvSmoothSlider* other = slider == 1 ? w->Slider2 : w->Slider1;
        // Recorded so the check below proves the refresh after the switch does not move the other
        // slider.
        const TAdvSmoothSliderState otherBefore = other->State();

        MessageBoxSpy boxes;
        userSets(used, on ? ssOn : ssOff);

        QCOMPARE(boxes.texts(), QStringList());
        // For the old BlueZ rows bluezProperty is Powered, so this checks that the switch wrote
        // Powered.
        QCOMPARE(adapterProp(bluezProperty), QVariant(on));
        QCOMPARE(used->State(), on ? ssOn : ssOff);
        QCOMPARE(other->State(), otherBefore);
        QCOMPARE(cell(w->lvRadios, slider == 1 ? DiscoverableCell : ConnectableCell), yesNo(on));
        // The other cell shows what the radio reports now (switching connectable off
        // ends discoverable), while its slider has not moved.
        QCOMPARE(cell(w->lvRadios, DiscoverableCell), yesNo(adapterProp(QStringLiteral("Discoverable")).toBool()));
        // In this row discoverable starts true, so "No" can only come from re-reading the radio
        // after connectable was switched off.
        if (slider == 2 && !on)
            QCOMPARE(cell(w->lvRadios, DiscoverableCell), QStringLiteral("No"));
    }

    // A key that leaves the slider where it is raises nothing: no call to the radio.
    void unchangedSliderDoesNothing()
    {
        QVERIFY(startBluez());
        addAdapter(true, true);
        auto w = makeWindow();
        w->EnumBLDevice();
        QCOMPARE(w->Slider1->State(), ssOn);
        MessageBoxSpy boxes;
        // roundTrips counts the library's calls to the bus; an unchanged count means the unchanged
        // slider made no call at all.
        const quint64 trips = wcl::testing::roundTrips();
        userSets(w->Slider1, ssOn);
        QCOMPARE(wcl::testing::roundTrips(), trips);
        QCOMPARE(boxes.count(), 0);
    }

    // A refused switch: the library's box, the row keeps the real flag, the slider stays put.
    void switchRefused_data()
    {
        QTest::addColumn<int>("slider");
        QTest::addColumn<QString>("bluezProperty");
        QTest::addColumn<int>("rowCell");
        QTest::newRow("discoverable") << 1 << "Discoverable" << int(DiscoverableCell);
        QTest::newRow("connectable") << 2 << "Connectable" << int(ConnectableCell);
    }
    void switchRefused()
    {
        QFETCH(int, slider);
        QFETCH(QString, bluezProperty);
        QFETCH(int, rowCell);
        QVERIFY(startBluez());
        addAdapter(true, true);
        // Only writes of this property fail; reads still succeed, so the fill shows true.
        QVERIFY(m_bluez->failProperty(AdapterPath, Adapter1, bluezProperty, NotSupported, QStringLiteral("set")));
        auto w = makeWindow();
        w->EnumBLDevice();
        TAdvSmoothSlider* used = slider == 1 ? w->Slider1 : w->Slider2;
        QCOMPARE(used->State(), ssOn);

        MessageBoxSpy boxes;
        userSets(used, ssOff);

        QCOMPARE(boxes.texts(), QStringList {FeatureNotSupported});
        // The refused write leaves the radio and its cell at true, while the slider stays Off
        // where the key put it.
        QCOMPARE(adapterProp(bluezProperty), QVariant(true));
        QCOMPARE(cell(w->lvRadios, rowCell), QStringLiteral("Yes"));
        QCOMPARE(used->State(), ssOff);
    }

    // Flags that cannot be read: two boxes, "Error: 4" cells, both sliders enabled and off.
    void flagsUnreadable()
    {
        QVERIFY(startBluez());
        addAdapter(true, true);
        // Both flag reads fail, while Address and Alias still read normally.
        for (const char* prop : {"Discoverable", "Connectable"})
            QVERIFY(m_bluez->failProperty(
                AdapterPath, Adapter1, QString::fromLatin1(prop), NotSupported, QStringLiteral("get")));
        auto w = makeWindow();
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        // One box for each flag that could not be read.
        QCOMPARE(boxes.texts(), (QStringList {FeatureNotSupported, FeatureNotSupported}));
        QCOMPARE(cell(w->lvRadios, ConnectableCell), QStringLiteral("Error: 4"));
        QCOMPARE(cell(w->lvRadios, DiscoverableCell), QStringLiteral("Error: 4"));
        QCOMPARE(TListView::Caption(w->lvRadios->Selected()), AddressText);
        QCOMPARE(cell(w->lvRadios, NameCell), QStringLiteral("sarnavel-test"));
        QVERIFY(w->Slider1->isEnabled() && w->Slider2->isEnabled());
        // An unreadable flag leaves its slider off but enabled.
        QCOMPARE(w->Slider1->State(), ssOff);
        QCOMPARE(w->Slider2->State(), ssOff);
    }

    // A failed address or name read shows in its own cell only; no box.
    void readFailsInItsCellOnly_data()
    {
        QTest::addColumn<QString>("bluezProperty");
        QTest::addColumn<QString>("bluezError");
        QTest::addColumn<int>("failedCell"); // -1: the caption
        QTest::addColumn<QString>("expected");
        // Expected cell texts are "Error: " followed by the library's error code for the failed
        // read, built with the same WCL_E constants the library uses.
        QTest::newRow("address, not supported") << "Address" << NotSupported << -1 << "Error: 4";
        QTest::newRow("address, failed") << "Address"
                                         << "org.bluez.Error.Failed" << -1
                                         << QStringLiteral("Error: %1").arg(WCL_E_BLUETOOTH_OPERATION_FAILED);
        // The name cell is filled from the Alias property, so failing Alias is what fails the
        // name.
        QTest::newRow("name, not ready") << "Alias"
                                         << "org.bluez.Error.NotReady" << int(NameCell)
                                         << QStringLiteral("Error: %1").arg(WCL_E_BLUETOOTH_RADIO_NOT_READY);
    }
    void readFailsInItsCellOnly()
    {
        QFETCH(QString, bluezProperty);
        QFETCH(QString, bluezError);
        QFETCH(int, failedCell);
        QFETCH(QString, expected);
        QVERIFY(startBluez());
        addAdapter(false, true);
        QVERIFY(m_bluez->failProperty(AdapterPath, Adapter1, bluezProperty, bluezError, QStringLiteral("get")));
        auto w = makeWindow();
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        // Unlike the flag reads in flagsUnreadable, a failed address or name read shows no box.
        QCOMPARE(boxes.count(), 0);
        QTreeWidgetItem* row = w->lvRadios->Selected();
        QVERIFY(row);
        QCOMPARE(TListView::Caption(row), failedCell == -1 ? expected : AddressText);
        QCOMPARE(
            TListView::SubItem(row, NameCell), failedCell == NameCell ? expected : QStringLiteral("sarnavel-test"));
        QCOMPARE(TListView::SubItem(row, ApiCell), QStringLiteral("BlueZ"));
        QCOMPARE(TListView::SubItem(row, ConnectableCell), QStringLiteral("Yes"));
        QCOMPARE(TListView::SubItem(row, DiscoverableCell), QStringLiteral("No"));
    }

    // The user cleared the selection, then used a slider: the radio is switched, no row is written.
    void switchWithoutSelectedRow()
    {
        QVERIFY(startBluez());
        addAdapter(false, true);
        auto w = makeWindow();
        w->EnumBLDevice();
        QTreeWidgetItem* row = w->lvRadios->Row(0);
        // Row texts taken before the switch, to show afterwards that no cell was rewritten.
        const QStringList before {TListView::Caption(row), TListView::SubItem(row, ConnectableCell),
            TListView::SubItem(row, DiscoverableCell), TListView::SubItem(row, NameCell)};
        w->lvRadios->SetSelected(nullptr);
        MessageBoxSpy boxes;
        userSets(w->Slider1, ssOn);
        QCOMPARE(boxes.count(), 0);
        // The switch still reaches the radio without a selected row.
        QCOMPARE(adapterProp(QStringLiteral("Discoverable")), QVariant(true));
        const QStringList after {TListView::Caption(row), TListView::SubItem(row, ConnectableCell),
            TListView::SubItem(row, DiscoverableCell), TListView::SubItem(row, NameCell)};
        // The Discoverable cell still says No, though the radio is now discoverable, because no
        // row was selected to update.
        QCOMPARE(after, before);
        QCOMPARE(w->lvRadios->Selected(), nullptr);
    }

    // BlueZ goes away while the window is open and comes back: the next operation
    // reports an error, the one after the return works; nothing hangs.
    void bluezRestartsWhileOpen_data()
    {
        QTest::addColumn<bool>("frozen"); // stops answering instead of vanishing
        QTest::newRow("killed") << false;
        QTest::newRow("not answering") << true;
    }
    void bluezRestartsWhileOpen()
    {
        QFETCH(bool, frozen);
        QVERIFY(startBluez());
        addAdapter(false, true);
        auto w = makeWindow();
        w->EnumBLDevice();
        QCOMPARE(cell(w->lvRadios, DiscoverableCell), QStringLiteral("No"));

        // frozen keeps BlueZ on the bus but silent, so calls run until the call timeout instead of
        // failing at once.
        QVERIFY(frozen ? m_bluez->freezeBluez() : m_bluez->killBluez());
        MessageBoxSpy boxes;
        QElapsedTimer clock;
        clock.start();
        userSets(w->Slider1, ssOn);
        QVERIFY2(clock.elapsed() < 15000, "a BlueZ that stopped answering froze the window");
        // At least one box is expected, as the number of failed calls may vary; the first box must
        // be an error.
        QVERIFY(boxes.count() >= 1);
        QCOMPARE(boxes.messages().first().type, MsgType::Error);

        QVERIFY(frozen ? m_bluez->thawBluez() : m_bluez->restartBluez());
        if (frozen)
            QTest::qWait(100); // let BlueZ answer the calls it missed
        boxes.clear();
        // The failed switch left Slider1 at On, so pressing On alone would change nothing and make
        // no call; Off and then On forces two real switches.
        userSets(w->Slider1, ssOff);
        userSets(w->Slider1, ssOn);
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(adapterProp(QStringLiteral("Discoverable")), QVariant(true));
        // Yes shows the row was refreshed over the restored connection.
        QCOMPARE(cell(w->lvRadios, DiscoverableCell), QStringLiteral("Yes"));
    }

    void errorDisplay()
    {
        MessageBoxSpy boxes;
        // Code 0 shows no box and returns false; code 7 shows an Error box with "Unknown error"
        // and returns true.
        QCOMPARE(wclShowError(0), false);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(wclShowError(7), true);
        QCOMPARE(boxes.texts(), QStringList {QStringLiteral("Unknown error")});
        QCOMPARE(boxes.messages().first().type, MsgType::Error);
    }
};

// QTEST_MAIN creates the application and runs every private slot in turn; the moc include is
// needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestRadioWindow)
#include "tst_radiowindow.moc"
