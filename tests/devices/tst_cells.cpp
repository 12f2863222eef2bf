// What the radio and device lists show for each answer of the Bluetooth library,
// without a bus.
#include "DeviceCells.h"
#include "RadioCells.h"
#include "wclBluetooth.h"

#include <QTest>

class TestCells : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row formats its cell while the data is built, so "shown" already holds the final text
    // and cellTexts() only compares.
    void cellTexts_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("expected");
        // A name with non-Latin characters checks that text cells pass the read string through
        // unchanged.
        const QString name = QStringLiteral("Phone 日本");
        // Failed reads, in every column that reads something.
        QTest::newRow("error") << cells::error(13) << "Error: 13";
        QTest::newRow("error, negative code") << cells::error(-5) << "Error: -5";
        // The code prints as a signed decimal; 0x7fffffff is the largest int, 2147483647.
        QTest::newRow("error, largest code") << cells::error(0x7fffffff) << "Error: 2147483647";
        // A non-zero code wins over the value: flag(21, true) shows "Error: 21", not "Yes", and
        // paired(-1, true) shows that negative codes count as failures too.
        QTest::newRow("flag failed") << cells::flag(21, true) << "Error: 21";
        QTest::newRow("text failed") << cells::text(1, name) << "Error: 1";
        QTest::newRow("class failed") << cells::classOfDevice(4, 0x20C) << "Error: 4";
        QTest::newRow("paired failed") << cells::paired(-1, true) << "Error: -1";
        // Radio list: "Yes"/"No", texts as read.
        QTest::newRow("flag yes") << cells::flag(0, true) << "Yes";
        QTest::newRow("flag no") << cells::flag(0, false) << "No";
        QTest::newRow("text") << cells::text(0, name) << name;
        QTest::newRow("empty text") << cells::text(0, QString()) << "";
        // Device list: class as an unsigned number, "YES"/"NO".
        QTest::newRow("class") << cells::classOfDevice(0, 0x5A020C) << "5898764";
        QTest::newRow("class zero") << cells::classOfDevice(0, 0) << "0";
        // 0x8000020C = 2147483648 + 524 = 2147484172; a signed conversion would give a negative
        // number here.
        QTest::newRow("class, top bit set") << cells::classOfDevice(0, 0x8000020Cu) << "2147484172";
        QTest::newRow("class, all bits") << cells::classOfDevice(0, 0xFFFFFFFFu) << "4294967295";
        // The device list uses "YES"/"NO" in capitals, unlike the radio list's "Yes"/"No".
        QTest::newRow("paired yes") << cells::paired(0, true) << "YES";
        QTest::newRow("paired no") << cells::paired(0, false) << "NO";
        // The API column.
        QTest::newRow("stack BlueSoleil") << cells::stack(baBlueSoleil) << "BlueSoleil";
        QTest::newRow("stack Microsoft") << cells::stack(baMicrosoft) << "Microsoft";
        QTest::newRow("stack Toshiba") << cells::stack(baToshiba) << "Toshiba";
        QTest::newRow("stack WidComm") << cells::stack(baWidComm) << "WidComm";
        QTest::newRow("stack BlueZ") << cells::stack(baBlueZ) << "BlueZ";
        // Values outside the known stack constants, above or below, all show "Unknown".
        QTest::newRow("stack past the last") << cells::stack(5) << "Unknown";
        QTest::newRow("stack negative") << cells::stack(-1) << "Unknown";
    }
    void cellTexts()
    {
        QFETCH(QString, shown);
        QFETCH(QString, expected);
        QCOMPARE(shown, expected);
    }
};

QTEST_MAIN(TestCells)
#include "tst_cells.moc"
