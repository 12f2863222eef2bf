// The Bluetooth address type: what it accepts, how it writes it back.
#include "BluetoothAddress.h"

#include <QTest>

using bluez::BluetoothAddress;

// Each _data slot fills a table, and QTest runs the slot of the same name once per row; a row's
// expected form doubles as the accept/refuse flag.
class TestBluetoothAddress : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // BlueZ's text form: accepted texts give BlueZ's upper-case form back.
    void text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "" = refused
        // A default-constructed QString is empty, so rows ending in `none` must make fromString
        // return no value.
        const QString none;
        QTest::newRow("upper case") << "00:1A:7D:DA:71:13"
                                    << "00:1A:7D:DA:71:13";
        // Accepted rows show hex letters coming back upper case while digits stay as written, e.g.
        // "aA:0b" becomes "AA:0B".
        QTest::newRow("lower case") << "aa:bb:cc:dd:ee:ff"
                                    << "AA:BB:CC:DD:EE:FF";
        QTest::newRow("mixed case") << "aA:0b:Cc:1d:eE:F9"
                                    << "AA:0B:CC:1D:EE:F9";
        QTest::newRow("all zero") << "00:00:00:00:00:00"
                                  << "00:00:00:00:00:00";
        // Only the colon is a separator; even one other separator among the five is refused.
        QTest::newRow("dashes") << "AA-BB-CC-DD-EE-FF" << none;
        QTest::newRow("underscores") << "AA_BB_CC_DD_EE_FF" << none;
        QTest::newRow("one wrong separator") << "AA:BB:CC.DD:EE:FF" << none;
        QTest::newRow("no separators") << "AABBCCDDEEFF" << none;
        // These rows fix the shape: exactly six groups, each of exactly two hex digits, joined by
        // five colons and nothing after the last group.
        QTest::newRow("five bytes") << "AA:BB:CC:DD:EE" << none;
        QTest::newRow("seven bytes") << "AA:BB:CC:DD:EE:FF:00" << none;
        QTest::newRow("trailing colon") << "AA:BB:CC:DD:EE:FF:" << none;
        QTest::newRow("one digit short") << "AA:BB:CC:DD:EE:F" << none;
        QTest::newRow("three-digit group") << "AAA:B:CC:DD:EE:FF" << none;
        QTest::newRow("non-hex") << "AG:BB:CC:DD:EE:FF" << none;
        // No sign, blank or surrounding character is tolerated anywhere, so a value is not trimmed
        // before parsing.
        QTest::newRow("sign") << "+A:BB:CC:DD:EE:FF" << none;
        QTest::newRow("space inside") << "AA:BB:CC:DD:EE: F" << none;
        QTest::newRow("leading space") << " AA:BB:CC:DD:EE:FF" << none;
        QTest::newRow("in parentheses") << "(AA:BB:CC:DD:EE:FF)" << none;
        QTest::newRow("fullwidth digit") << QString::fromUtf8("\xef\xbc\x91\x41:BB:CC:DD:EE:FF") << none;
        QTest::newRow("empty") << "" << none;
    }
    void text()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto address = BluetoothAddress::fromString(text);
        // Acceptance must match the row's flag exactly; a wrongly accepted text fails here before
        // any form is compared.
        QCOMPARE(address.has_value(), !expected.isEmpty());
        if (address)
            QCOMPARE(address->toString(), expected);
    }

    // The first text group becomes bytes()[0], e.g. "01:23:45:67:89:ab" gives {0x01, 0x23, 0x45,
    // 0x67, 0x89, 0xAB}.
    void bytesAreMostSignificantFirst()
    {
        const auto address = BluetoothAddress::fromString(QStringLiteral("01:23:45:67:89:ab"));
        QVERIFY(address);
        QCOMPARE(address->bytes(), (BluetoothAddress::Bytes {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
        // Building an address from its bytes must compare equal to the parsed one.
        QCOMPARE(BluetoothAddress(address->bytes()), *address);
        QCOMPARE(BluetoothAddress().toString(), QStringLiteral("00:00:00:00:00:00"));
    }

    // BlueZ's object-path form, and back.
    void objectPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // "" = refused
        const QString none;
        // The path form ends in an element of "dev_" plus six underscore-joined groups; whatever
        // precedes that element is not checked.
        QTest::newRow("device path") << "/org/bluez/hci0/dev_00_1A_7D_DA_71_13"
                                     << "00:1A:7D:DA:71:13";
        QTest::newRow("last element alone") << "dev_AA_BB_CC_DD_EE_FF"
                                            << "AA:BB:CC:DD:EE:FF";
        QTest::newRow("lower case") << "/org/bluez/hci1/dev_aa_bb_cc_dd_ee_ff"
                                    << "AA:BB:CC:DD:EE:FF";
        QTest::newRow("adapter") << "/org/bluez/hci0" << none;
        // The device element must be the last one; a deeper path such as a service below the
        // device is refused.
        QTest::newRow("below the device") << "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/sep1" << none;
        QTest::newRow("colons") << "/org/bluez/hci0/dev_AA:BB:CC:DD:EE:FF" << none;
        QTest::newRow("no prefix") << "/org/bluez/hci0/AA_BB_CC_DD_EE_FF" << none;
        QTest::newRow("short") << "/org/bluez/hci0/dev_AA_BB_CC_DD_EE" << none;
        QTest::newRow("long") << "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF_00" << none;
        QTest::newRow("non-hex") << "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FX" << none;
        QTest::newRow("empty") << "" << none;
    }
    void objectPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const auto address = BluetoothAddress::fromObjectPath(path);
        QCOMPARE(address.has_value(), !expected.isEmpty());
        if (!address)
            return;
        QCOMPARE(address->toString(), expected);
        // objectName() is upper case, so the suffix check ignores case to let the lower-case row
        // pass.
        QVERIFY(path.endsWith(address->objectName(), Qt::CaseInsensitive));
    }

    void objectPathRoundTrip()
    {
        const auto address = BluetoothAddress::fromString(QStringLiteral("5c:f3:70:00:ab:03"));
        QVERIFY(address);
        // objectName() upper-cases the groups, puts underscores where the colons were and prefixes
        // "dev_".
        QCOMPARE(address->objectName(), QStringLiteral("dev_5C_F3_70_00_AB_03"));
        // objectPath() joins the given adapter path and objectName() with a slash.
        const QString path = address->objectPath(QStringLiteral("/org/bluez/hci0"));
        QCOMPARE(path, QStringLiteral("/org/bluez/hci0/dev_5C_F3_70_00_AB_03"));
        // Both the full path and the bare element must parse back to the same optional address.
        QCOMPARE(BluetoothAddress::fromObjectPath(path), address);
        QCOMPARE(BluetoothAddress::fromObjectPath(address->objectName()), address);
    }
};

QTEST_GUILESS_MAIN(TestBluetoothAddress)
#include "tst_bluetoothaddress.moc"
