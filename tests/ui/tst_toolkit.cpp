// The toolkit services: executable information, the exception message, message boxes.
#include "Application.h"
#include "Controls.h"
#include "Exception.h"
#include "ExeInfo.h"
#include "MessageBoxSpy.h"
#include "SaveDialogAnswer.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

using namespace vcl;

// Covers executable and OS naming, version-resource parsing, the application title, exception
// text, memo line adding, the message-box presenter chain, the save-dialog answer hook and the
// real QMessageBox. Each data-driven slot is fed row by row from its _data twin, and QTEST_MAIN
// runs the slots in declaration order.
class TstToolkit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row is one TExeInfo::OsVersion with the name windowsName is expected to return. The
    // rows sit on the edges of each case: in the 4.10 rows, " A " expects SE, while " B" and "A"
    // (no second character) both expect plain "Windows 98".
    void windowsName_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("platform");
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<QString>("csd");
        QTest::addColumn<int>("productType");
        QTest::addColumn<QString>("expected");
        // Keeps each row on one line; the UTF-8 C strings become QStrings so they compare against
        // windowsName's QString result.
        auto row = [](const char* name, bool ok, int pl, int ma, int mi, const char* csd, int pt, const char* exp) {
            QTest::newRow(name) << ok << pl << ma << mi << QString::fromUtf8(csd) << pt << QString::fromUtf8(exp);
        };
        // With ok false the result is expected to be Unknown, although the same numbers with ok
        // true are the "7" row.
        row("query fails", false, 2, 6, 1, "", 1, "Unknown");
        row("95", true, 1, 4, 0, "", 1, "Windows 95");
        row("98 SE", true, 1, 4, 10, " A ", 1, "Windows 98 SE");
        row("98", true, 1, 4, 10, " B", 1, "Windows 98");
        row("98 short csd", true, 1, 4, 10, "A", 1, "Windows 98");
        row("ME", true, 1, 4, 90, "", 1, "Windows ME");
        row("9x other", true, 1, 4, 20, "", 1, "Unknown");
        row("NT 3.51", true, 2, 3, 51, "", 1, "Windows NT");
        row("NT 4", true, 2, 4, 0, "", 1, "Windows NT");
        row("2000", true, 2, 5, 0, "", 1, "Windows 2000");
        row("XP", true, 2, 5, 1, "", 1, "Windows XP");
        // Product type 1 expects workstation names and 3 server names; the 6.2 server row uses 2
        // and still expects the server name.
        row("2003", true, 2, 5, 2, "", 3, "Windows 2003");
        // Minor numbers past the named ones (5.3, 6.4), major 10 and platform 3 are all expected
        // to fall back to Unknown.
        row("5.3", true, 2, 5, 3, "", 1, "Unknown");
        row("Vista", true, 2, 6, 0, "", 1, "Windows Vista");
        row("Server 2008", true, 2, 6, 0, "", 3, "Windows Server 2008");
        row("7", true, 2, 6, 1, "", 1, "Windows 7");
        row("Server 2008R2", true, 2, 6, 1, "", 3, "Windows Server 2008R2");
        row("8", true, 2, 6, 2, "", 1, "Windows 8");
        row("Server 2012", true, 2, 6, 2, "", 2, "Windows Server 2012");
        row("8.1", true, 2, 6, 3, "", 1, "Windows 8.1");
        row("Server 2012R2", true, 2, 6, 3, "", 3, "Windows Server 2012R2");
        row("6.4", true, 2, 6, 4, "", 1, "Unknown");
        row("10.0", true, 2, 10, 0, "", 1, "Unknown");
        row("other platform", true, 3, 6, 1, "", 1, "Unknown");
    }
    // QFETCH looks each value up by the column name and type declared in windowsName_data; a
    // mismatch aborts the row.
    void windowsName()
    {
        QFETCH(bool, ok);
        QFETCH(int, platform);
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(QString, csd);
        QFETCH(int, productType);
        QFETCH(QString, expected);
        // Aggregate initialisation fills the struct by position, so this order must match
        // OsVersion's member declarations.
        TExeInfo::OsVersion v {ok, platform, major, minor, csd, productType};
        QCOMPARE(TExeInfo::windowsName(v), expected);
    }

    // The PRETTY_NAME value is expected with its double, single or no quotes removed; a missing
    // key, an empty value or non-text bytes all expect Unknown.
    void osReleaseName_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("debian") << QByteArray(
            "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n")
                                << QStringLiteral("Debian GNU/Linux 12 (bookworm)");
        QTest::newRow("unquoted") << QByteArray("PRETTY_NAME=Arch\n") << QStringLiteral("Arch");
        QTest::newRow("single quotes") << QByteArray("PRETTY_NAME='Fedora 40'\n") << QStringLiteral("Fedora 40");
        QTest::newRow("missing") << QByteArray("NAME=x\n") << QStringLiteral("Unknown");
        QTest::newRow("empty value") << QByteArray("PRETTY_NAME=\"\"\n") << QStringLiteral("Unknown");
        // Four bytes given by explicit length; 0xFF is not valid UTF-8 on its own.
        QTest::newRow("binary junk") << QByteArray("\x01\x02\xff\n", 4) << QStringLiteral("Unknown");
    }
    void osReleaseName()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        // QTemporaryFile deletes the file when f goes out of scope; close() flushes the bytes so
        // osReleaseName, opening the file by name, reads them.
        QTemporaryFile f;
        QVERIFY(f.open());
        f.write(content);
        f.close();
        QCOMPARE(TExeInfo::osReleaseName(f.fileName()), expected);
        // Checked on every row: a path that does not exist is expected to give Unknown, like
        // unparsable content.
        QCOMPARE(TExeInfo::osReleaseName(QStringLiteral("/nonexistent/os-release")), QStringLiteral("Unknown"));
    }

    // The version resource is read from the running executable; the fallbacks
    // cover a file without one and a resource without a FileVersion entry.
    void versionResource()
    {
        // A default-constructed TExeInfo reads the running test binary, whose file and product
        // entries are both expected to be 1.0.0.0.
        TExeInfo self;
        QCOMPARE(self.FileVersion(), QStringLiteral("1.0.0.0"));
        QCOMPARE(self.ProductVersion(), QStringLiteral("1.0.0.0"));

        // An existing file without a version resource and a path that does not exist are both
        // expected to give the same "Updated at run-time" text.
        TExeInfo none(QStringLiteral("/bin/true"), nullptr);
        QCOMPARE(none.FileVersion(), QStringLiteral("Updated at run-time"));
        TExeInfo missingFile(QStringLiteral("/nonexistent"), nullptr);
        QCOMPARE(missingFile.FileVersion(), QStringLiteral("Updated at run-time"));

        // NO_FILEVERSION_EXE is a string-literal macro naming an executable whose resource has a
        // ProductVersion but no FileVersion. The missing entry is expected to give an empty
        // string, not the run-time text.
        TExeInfo noEntry(QStringLiteral(NO_FILEVERSION_EXE), nullptr);
        QCOMPARE(noEntry.FileVersion(), QString());
        QCOMPARE(noEntry.ProductVersion(), QStringLiteral("2.0.0.0"));
    }

    void versionResourceParsing()
    {
        // Joins records with NUL and adds one more NUL so the last record is terminated too, e.g.
        // {"a","b"} gives "a\0b\0".
        auto records = [](QList<QByteArray> r) { return r.join('\0') + '\0'; };
        // The Translation entry holds two language/codepage pairs; translations is expected to
        // hold each pair's two words joined, in listed order.
        auto res = TExeInfo::parseVersionResource(records({"VS_VERSION_INFO", "Translation=0407 04B0 0409 04E4",
            "StringFileInfo\\040704B0\\FileVersion=9.9", "StringFileInfo\\040904E4\\FileVersion=1.0"}));
        QVERIFY(res);
        QCOMPARE(res->translations, QStringList({QStringLiteral("040704B0"), QStringLiteral("040904E4")}));
        // Both translations carry a FileVersion, and the one under the first listed pair is
        // expected (9.9, not 1.0).
        QCOMPARE(TExeInfo::fileVersionFrom(res), QStringLiteral("9.9")); // first pair wins
        // Bytes without the VS_VERSION_INFO record are expected to parse to an empty result.
        QVERIFY(!TExeInfo::parseVersionResource(QByteArray("garbage")));
        // The 15 bytes are the header name alone, with no terminating NUL and no translations.
        // Whatever the parse yields, fileVersionFrom is expected to turn it into an empty string.
        QCOMPARE(
            TExeInfo::fileVersionFrom(TExeInfo::parseVersionResource(QByteArray("VS_VERSION_INFO", 15))), QString());
    }

    void applicationTitle_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("title");
        // Expected: the file name without its directories, cut at its first dot, so neither
        // "/a.b/" nor ".App" counts. The .exe row also expects everything after the first letter
        // in lower case (SarnavelServer to Sarnavelserver); the Linux name keeps its case.
        QTest::newRow("exe") << QStringLiteral("C:/x/SarnavelServer.exe") << QStringLiteral("Sarnavelserver");
        QTest::newRow("linux") << QStringLiteral("/usr/bin/sarnavel-server") << QStringLiteral("sarnavel-server");
        QTest::newRow("two dots") << QStringLiteral("/a.b/My.App.exe") << QStringLiteral("My");
        QTest::newRow("one char") << QStringLiteral("X.exe") << QStringLiteral("X");
    }
    void applicationTitle()
    {
        QFETCH(QString, file);
        QFETCH(QString, title);
        QCOMPARE(Application::titleFromExecutable(file), title);
    }

    // A full stop is expected after letters, digits, Japanese text and '/', but not after '.', '!'
    // or '-'. An empty message stays empty rather than becoming ".".
    void exceptionText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("japanese") << QStringLiteral("引数が範囲外です") << QStringLiteral("引数が範囲外です.");
        QTest::newRow("ends in letter") << QStringLiteral("abc") << QStringLiteral("abc.");
        QTest::newRow("ends in digit") << QStringLiteral("code 7") << QStringLiteral("code 7.");
        QTest::newRow("ends in stop") << QStringLiteral("done.") << QStringLiteral("done.");
        QTest::newRow("ends in bang") << QStringLiteral("oops!") << QStringLiteral("oops!");
        QTest::newRow("ends in hyphen") << QStringLiteral("a-") << QStringLiteral("a-");
        QTest::newRow("ends in slash") << QStringLiteral("a/") << QStringLiteral("a/.");
        QTest::newRow("empty") << QString() << QString();
    }
    void exceptionText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(Application::exceptionText(message), shown);
    }

    // An error escaping a handler is shown with the title as caption and the
    // program goes on; other handlers still run.
    void guardShowsException()
    {
        // The spy takes every box while it lives, so nothing blocks. guard returns false when the
        // callable throws and true when it returns normally.
        MessageBoxSpy spy;
        bool after = false;
        // EListError is built with no arguments; its default message, plus the full stop, is the
        // text checked below.
        QVERIFY(!Application::guard([] { throw EListError(); }));
        QVERIFY(!Application::guard([] { throw std::runtime_error("bad thing"); }));
        // The third call runs its lambda after two caught errors, showing that earlier failures do
        // not stop later handlers.
        QVERIFY(Application::guard([&] { after = true; }));
        QVERIFY(after);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.messages()[0].type, MsgType::Stop);
        QCOMPARE(spy.messages()[0].caption, Application::Title());
        QCOMPARE(spy.messages()[0].text, QStringLiteral("引数が範囲外です."));
        QCOMPARE(spy.messages()[1].text, QStringLiteral("bad thing."));
        // The title is derived from the test binary's own name, as in the Linux row of
        // applicationTitle.
        QCOMPARE(Application::Title(), QStringLiteral("tst_toolkit"));
    }

    // Lines.Add keeps every line, empty ones included, in order.
    void memoLinesAdd_data()
    {
        // Each row's strings are added one by one; text is what the memo is expected to hold
        // afterwards.
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("text");
        QTest::newRow("one") << QStringList {"a"} << QStringLiteral("a");
        QTest::newRow("two") << QStringList {"a", "b"} << QStringLiteral("a\nb");
        QTest::newRow("empty first") << QStringList {"", "x"} << QStringLiteral("\nx");
        QTest::newRow("two empty then x") << QStringList {"", "", "x"} << QStringLiteral("\n\nx");
        QTest::newRow("empty middle") << QStringList {"a", "", "b"} << QStringLiteral("a\n\nb");
        QTest::newRow("empty last") << QStringList {"a", ""} << QStringLiteral("a\n");
        // One string with a leading newline is expected to give the same text as adding "" and
        // then "x".
        QTest::newRow("batched with empty first") << QStringList {"\nx"} << QStringLiteral("\nx");
    }
    void memoLinesAdd()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, text);
        TMemo memo;
        for (const QString& l : lines)
            memo.LinesAdd(l);
        QCOMPARE(memo.Text(), text);
        // Checks that empty lines become real blocks: the block count must be the newline count
        // plus one, e.g. "a\n\nb" has 2 newlines and 3 blocks.
        QCOMPARE(memo.blockCount(), int(text.count(QLatin1Char('\n'))) + 1);
    }

    // Each kind of box is expected to carry its own fixed caption and a single OK button.
    void captions()
    {
        MessageBoxSpy spy;
        MessageBoxes::warning(QStringLiteral("w"));
        MessageBoxes::error(QStringLiteral("e"));
        MessageBoxes::information(QStringLiteral("i"));
        QCOMPARE(spy.count(), 3);
        QCOMPARE(spy.messages()[0].caption, QStringLiteral("警告"));
        QCOMPARE(spy.messages()[1].caption, QStringLiteral("エラー"));
        QCOMPARE(spy.messages()[2].caption, QStringLiteral("情報"));
        for (const auto& m : spy.messages())
            QCOMPARE(m.buttons, QList<MsgButton> {MsgButton::Ok});
        // The set answer applies to the next box only: the first question gets No and returns
        // false, and the second falls back to the spy's default.
        spy.setNextAnswer(MsgButton::No);
        QVERIFY(!MessageBoxes::question(QStringLiteral("q")));
        QVERIFY(MessageBoxes::question(QStringLiteral("q"))); // default answer: first button (Yes)
    }

    // A presenter gets every box until it is replaced. Spies end in any order: the
    // newest living one answers, and after the last the presenter before them is back.
    void presenters()
    {
        // A local presenter that records each text it is given and answers Cancel whatever buttons
        // are offered.
        struct Answering : MessageBoxPresenter {
            QStringList seen;
            MsgButton present(const ShownMessage& m) override
            {
                seen << m.text;
                return MsgButton::Cancel;
            }
        } own;
        // setPresenter returns the presenter it replaces; nullptr is expected because no earlier
        // test leaves one installed.
        QCOMPARE(MessageBoxes::setPresenter(&own), nullptr);
        // show returns whatever the current presenter answers, here Cancel rather than one of the
        // spy's defaults.
        QCOMPARE(MessageBoxes::show(MsgType::Warning, QStringLiteral("a"), {MsgButton::Ok, MsgButton::Cancel}),
            MsgButton::Cancel);
        {
            // Two spies stack over own; inner, the newest, takes "b". Destroying outer first must
            // leave inner answering "c".
            auto outer = std::make_unique<MessageBoxSpy>();
            auto inner = std::make_unique<MessageBoxSpy>();
            MessageBoxes::warning(QStringLiteral("b"));
            outer.reset();
            MessageBoxes::warning(QStringLiteral("c"));
            QCOMPARE(inner->texts(), (QStringList {QStringLiteral("b"), QStringLiteral("c")}));
            auto third = std::make_unique<MessageBoxSpy>();
            // With inner gone, third is the only spy alive and takes "d". When it ends at the
            // closing brace, own receives "e".
            inner.reset();
            MessageBoxes::warning(QStringLiteral("d"));
            QCOMPARE(third->texts(), QStringList {QStringLiteral("d")});
        }
        MessageBoxes::warning(QStringLiteral("e"));
        QCOMPARE(own.seen, (QStringList {QStringLiteral("a"), QStringLiteral("e")}));
        // Setting nullptr hands back own, which leaves no presenter for the later tests that show
        // real boxes.
        QCOMPARE(MessageBoxes::setPresenter(nullptr), &own);
    }

    // Test code answers the save dialog once per answer (empty: cancelled, the file
    // name kept); an answer taken back, or used up, brings the real dialog back.
    void saveDialogAnswers()
    {
        TSaveDialog dialog;
        dialog.FileName = QStringLiteral("/tmp/before.txt");
        // A queued path makes Execute return true and store it in FileName without showing a
        // dialog.
        vcl::testing::setNextSaveAnswer(QStringLiteral("/tmp/chosen.txt"));
        QVERIFY(dialog.Execute());
        QCOMPARE(dialog.FileName, QStringLiteral("/tmp/chosen.txt"));
        // An empty answer counts as cancel: Execute returns false and FileName keeps its previous
        // value.
        vcl::testing::setNextSaveAnswer(QString());
        QVERIFY(!dialog.Execute());
        QCOMPARE(dialog.FileName, QStringLiteral("/tmp/chosen.txt"));

        // std::nullopt withdraws the queued answer, so the next Execute must open the real dialog.
        vcl::testing::setNextSaveAnswer(QStringLiteral("/tmp/unused.txt"));
        vcl::testing::setNextSaveAnswer(std::nullopt);
        bool realDialog = false;
        // Every 20 ms the timer closes whatever modal widget is active and records that one
        // appeared. Closing the dialog counts as cancel, so Execute returns false and FileName is
        // unchanged.
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                realDialog = true;
                modal->close();
            }
        });
        closer.start(20);
        QVERIFY(!dialog.Execute());
        QVERIFY(realDialog);
        QCOMPARE(dialog.FileName, QStringLiteral("/tmp/chosen.txt"));
    }

    // A box must survive, or end cleanly with, the window it appeared over going
    // away while it is open (a wizard closing just before a start-up box).
    void realBoxOwnerGoesAway()
    {
        // First case: the window is shown, made active, hidden and queued for deletion before the
        // box opens, so the deferred delete runs inside the box's nested event loop.
        auto* closing = new QWidget;
        closing->show();
        QApplication::setActiveWindow(closing);
        closing->hide();
        closing->deleteLater(); // deleted by the box's own event loop
        // Closes the box 50 ms later; a box closed this way is expected to answer Ok.
        QTimer::singleShot(50, [] {
            if (QWidget* box = QApplication::activeModalWidget())
                box->close();
        });
        QCOMPARE(MessageBoxes::show(MsgType::Error, QStringLiteral("x")), MsgButton::Ok);

        // Second case: the owner is still visible and active when the box opens, and the
        // zero-delay timer deletes it from inside the box's loop while the box is showing.
        auto* owner = new QWidget;
        owner->show();
        QApplication::setActiveWindow(owner);
        QTimer::singleShot(0, [owner] { delete owner; });
        QCOMPARE(MessageBoxes::show(MsgType::Error, QStringLiteral("y")), MsgButton::Ok);
    }

    // The real modal box: caption, icon, text and its single OK button.
    void realModalBox()
    {
        // Filled in by the timer callback while the box is open; ShowException blocks until the
        // box closes, so the checks after it see the values.
        QString caption, text;
        int buttons = -1;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // A zero-delay single shot fires once the box's own event loop is running, when the box is
        // the active modal widget.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = int(box->buttons().size());
            // Clicking the only button closes the box and lets ShowException return.
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        });
        Application::ShowException(QStringLiteral("Select device"));
        QCOMPARE(caption, Application::Title());
        QCOMPARE(text, QStringLiteral("Select device."));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, 1);

        // Second case: closing with Escape is expected to return Ok, the box's single button.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            caption = box->windowTitle();
            icon = box->icon();
            QTest::keyClick(box, Qt::Key_Escape);
        });
        QCOMPARE(MessageBoxes::show(MsgType::Warning, QStringLiteral("Select device")), MsgButton::Ok);
        // The same caption as MessageBoxes::warning uses, with the warning icon.
        QCOMPARE(caption, QStringLiteral("警告"));
        QCOMPARE(icon, QMessageBox::Warning);
    }

    // Text from outside (a peer's profile text, a server's answer) is shown as it
    // came, markup and all, by every kind of box.
    void boxTextIsPlain_data()
    {
        // true sends the text through ShowException, false through MessageBoxes::warning.
        QTest::addColumn<bool>("exception");
        QTest::addColumn<QString>("text");
        // Markup of the kind a remote peer could send: a styled heading, a link, an image
        // reference and an entity, embedded in a time-out message.
        const QString profile = QStringLiteral(
            "<h1 style=\"color:red\">Pay</h1><a href=\"http://x\">here</a><img src=\"/etc/hostname\">&amp;");
        const QString timedOut = QStringLiteral("Sending to remote profile \"%1\" timed out.").arg(profile);
        QTest::newRow("exception message") << true << timedOut;
        QTest::newRow("warning box") << false << timedOut;
        // A short bold tag, which Qt::AutoText would detect as rich text.
        QTest::newRow("rich-text guess") << false << QStringLiteral("<b>bold?</b>");
    }
    void boxTextIsPlain()
    {
        QFETCH(bool, exception);
        QFETCH(QString, text);
        // Starts as RichText so that finding no label also fails the compare below.
        Qt::TextFormat format = Qt::RichText;
        QString shown;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            // The label that draws the text, as the box set it up.
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
                format = label->textFormat();
                shown = label->text();
            }
            QTest::keyClick(box, Qt::Key_Escape);
        });
        if (exception)
            Application::ShowException(text);
        else
            MessageBoxes::warning(text);
        QCOMPARE(format, Qt::PlainText);
        // An exception's text is expected with the full stop exceptionText adds, and a warning's
        // text unchanged; in both cases tags and the entity are shown as literal characters.
        QCOMPARE(shown, exception ? Application::exceptionText(text) : text);
    }
};

// QTEST_MAIN creates the QApplication the boxes and timers need and runs every slot.
QTEST_MAIN(TstToolkit)
#include "tst_toolkit.moc"
