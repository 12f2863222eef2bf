// The fonts the stored layout was drawn for: with Debian's metric-compatible Tahoma
// loaded, a full adapter address fits the radio list's Address column; without the
// font file the window still comes up, on the fallback font, and says so in the log.
#include "AppFonts.h"
#include "Controls.h"
#include "TfmVelkor.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTest>

class TstFonts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // No BlueZ for these tests: point the system bus nowhere.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sarnavel-test-bus");
    }

    void missingFontFileFallsBack()
    {
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("font .*/nonexistent/tahoma\\.ttf.* could not be loaded; the window "
                                              "uses the fallback font")));
        QVERIFY(!appfonts::loadLayoutFonts({QStringLiteral("/nonexistent/tahoma.ttf")}));
        TfmVelkor w; // FormCreate (the wizard, the radio list) does not run: only the layout is measured
        QVERIFY(!w.lvRadios->font().family().isEmpty());
    }

    void addressFitsItsColumn_data()
    {
        QTest::addColumn<QString>("address");
        // The fallback (DejaVu Sans) needs 121 px for the first; Tahoma 110.
        QTest::newRow("typical") << QStringLiteral("(00:1A:7D:DA:71:13)");
        QTest::newRow("digits only") << QStringLiteral("(88:88:88:88:88:88)");
        QTest::newRow("every hex letter") << QStringLiteral("(AB:CD:EF:AB:CD:EF)");
    }

    void addressFitsItsColumn()
    {
        QFETCH(QString, address);
        const QStringList files = appfonts::layoutFontFiles();
        QVERIFY2(QFileInfo::exists(files.first()), "fonts-wine is not installed (tools/debian-packages.txt)");
        QVERIFY(appfonts::loadLayoutFonts());
        TfmVelkor w; // FormCreate (the wizard, the radio list) does not run: only the layout is measured
        TListView* list = w.lvRadios;
        QCOMPARE(QFontInfo(list->font()).family(), QStringLiteral("Tahoma"));

        QTreeWidgetItem* row = list->AddRow(address);
        const QModelIndex index = list->model()->index(list->indexOfTopLevelItem(row), 0);
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.font = list->font();
        option.fontMetrics = QFontMetrics(list->font());
        const int needed = list->itemDelegateForIndex(index)->sizeHint(option, index).width();
        const int column = list->header()->sectionSize(0);
        QVERIFY2(needed <= column,
            qPrintable(QStringLiteral("%1 needs %2 px, the column has %3").arg(address).arg(needed).arg(column)));
    }
};

QTEST_MAIN(TstFonts)
#include "tst_fonts.moc"
