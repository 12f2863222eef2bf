// Update server fault soak: the real checker and wizard (offscreen) against the tests'
// HttpTestServer in its fault modes: connections closed mid-file, more bytes than
// declared, stalls mid-transfer, and mixes of these, round after round.
//
// Every round must end on the wizard's result page with a clear failure message
// within the round's time limit, install nothing, leave no control file, signature
// or stage behind once the wizard is closed, and never stall the event loop for
// 500 ms or more. File descriptors and threads must not grow after the warm-up.
// Prints its figures; exit code 0 = every invariant held, 1 = an invariant broke,
// 3 = the watchdog found the program stuck.
//
//   soak_update [--rounds N] [--seconds S] [--seed X] [--verbose]

#include "MessageBoxSpy.h"
#include "ProcessStats.h"
#include "UpdateSettings.h"
#include "UpdateTestSupport.h"
#include "Watchdog.h"
#include "WebUpdate.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace updatetest;

namespace {

// The checker's time limit in this run; a round gets far more than a working one needs.
constexpr int TimeoutMs = 1000;
// The whole round, from Start to a result, may take twelve times the checker's 1 s limit.
constexpr int RoundDeadlineMs = 12000;
// Time a closed wizard, and the server's open connections, get to go away.
constexpr int CloseDeadlineMs = 3000;
// A ticker tick that arrives this late or later fails the round.
constexpr qint64 MaxGapMs = 500;
// Handed to the watchdog as the time allowed without a finished round.
constexpr int WatchdogMs = 60000;
// Allowed growth after the warm-up.
constexpr int FdSlack = 4;
// The end counts may exceed the warm-up counts by up to these amounts.
constexpr int ThreadSlack = 2;

const QString ProgramName = QStringLiteral("sarnavel-testprog");
// Installed with the program; updates that need a restart are refused without it.
const QString UpdaterName = QStringLiteral("sarnavel-updater");
// The installed program's exact bytes; checkClean compares the file against them after every
// round.
const QByteArray ProgramV1 = "#!/bin/sh\necho 1\n";
// Texts the result label must start with; the plans build their expected patterns from them.
const QString NoConnectText = QStringLiteral("Could not connect to update server or\nNo update found on server ...");
const QString FailedDownloadText = QStringLiteral("Failed to download updates");

// --- watchdog -------------------------------------------------------------------------

std::atomic<qint64> g_lastProgress {0};
// The last finished round's time stamp and the current round number, read from the watchdog's
// side, hence atomic.
std::atomic<int> g_round {0};

qint64 nowMs()
{
    return steadyMs();
}

// --- the server's faults -----------------------------------------------------------------

using Fault = HttpTestServer::Fault;
using Route = HttpTestServer::Route;

// Short names for the plan description printed when a round goes wrong.
const char* faultName(Fault f)
{
    switch (f) {
    case Fault::None:
        return "none";
    case Fault::Hang:
        return "hang";
    case Fault::CloseMid:
        return "close";
    case Fault::ResetMid:
        return "reset";
    case Fault::StallMid:
        return "stall";
    case Fault::ShortLength:
        return "short-length";
    case Fault::TrailingJunk:
        return "junk";
    }
    return "?";
}

// --- a round ----------------------------------------------------------------------------

enum class Kind {
    // Rounds take these in order by round number modulo KindCount, so KindCount must stay last:
    // round 1 is CheckStall, round 9 Mixture, round 10 CheckClose.
    CheckClose,
    CheckStall,
    CheckMoreThanDeclared,
    CheckOversize,
    SignatureFault,
    DownloadClose,
    DownloadStall,
    DownloadMoreThanStated,
    DownloadMoreThanDeclared,
    Mixture,
    KindCount
};

// Printed with each round and in the per-kind tally of the summary.
const char* kindName(Kind k)
{
    switch (k) {
    case Kind::CheckClose:
        return "check: closed mid-file";
    case Kind::CheckStall:
        return "check: stalled mid-file";
    case Kind::CheckMoreThanDeclared:
        return "check: more bytes than Content-Length";
    case Kind::CheckOversize:
        return "check: control file over the cap";
    case Kind::SignatureFault:
        return "check: signature closed/stalled/cut/oversized";
    case Kind::DownloadClose:
        return "download: closed mid-file";
    case Kind::DownloadStall:
        return "download: stalled mid-file";
    case Kind::DownloadMoreThanStated:
        return "download: more bytes than the control file states";
    case Kind::DownloadMoreThanDeclared:
        return "download: more bytes than Content-Length";
    case Kind::Mixture:
        return "mixture";
    case Kind::KindCount:
        break;
    }
    return "?";
}

// All one round needs: the server's routes keyed by path, the pattern the wizard's outcome must
// match and a description printed when the round goes wrong.
struct Plan {
    Kind kind = Kind::Mixture;
    QHash<QByteArray, Route> routes;
    QRegularExpression expected; // matched against "result label\ndetail label"
    QString describe;
};

// Fills four bytes from each 32-bit draw, then the last zero to three bytes one at a time; the
// same seed and arguments give the same bytes, so --seed replays a run.
QByteArray randomBytes(QRandomGenerator& rng, qint64 n)
{
    QByteArray b(n, Qt::Uninitialized);
    qint64 i = 0;
    for (; i + 4 <= n; i += 4) {
        const quint32 v = rng.generate();
        std::memcpy(b.data() + i, &v, 4);
    }
    for (; i < n; ++i)
        b[i] = char(rng.bounded(256));
    return b;
}

// Inclusive at both ends: pick(rng, 2, 4) gives 2, 3 or 4.
qint64 pick(QRandomGenerator& rng, qint64 lo, qint64 hi)
{
    return lo + qint64(rng.bounded(quint64(hi - lo + 1)));
}

// A cut strictly inside the body, so some of it arrives and some does not.
qint64 cutInside(QRandomGenerator& rng, qint64 size)
{
    // A 100-byte body gives a cut from 0 to 99; a body of one byte or none gives 0.
    return size <= 1 ? 0 : pick(rng, 0, size - 1);
}

QString escapeRe(const QString& s)
{
    return QRegularExpression::escape(s);
}

// Owns the server, the three folders, the message-box spy and, during a drive, the update object
// and its wizard; setUp must succeed before baseline or round, and tearDown releases the wizard,
// the update object and the server.
class Soak {
public:
    Soak(quint64 seed, bool verbose)
        : m_rng(seed)
        , m_verbose(verbose)
    {
    }

    bool setUp();
    bool baseline();
    // Runs one round; false when an invariant broke.
    bool round(int n);
    void tearDown();

    // Totals over the whole run, baseline included.
    qint64 requests() const { return m_server->requests().size(); }
    qint64 faultsServed() const { return m_server->faultsServed(); }

    int correct = 0;
    int wrong = 0;
    // Passing rounds per Kind, indexed by the enum's value.
    int perKind[int(Kind::KindCount)] = {};
    // Longest event-loop gap and longest round over all rounds, both in ms.
    qint64 longestGap = 0;
    qint64 longestRound = 0;

private:
    Plan makePlan(int n);
    bool drive(const Plan& plan, QString* outcome);
    bool checkClean(QString* why);
    QString page() const;
    QString text(const char* name) const;
    bool clickAction();
    bool waitFor(const std::function<bool()>& done, int ms);

    QRandomGenerator m_rng;
    bool m_verbose;
    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_tmp, m_docs, m_app;
    std::unique_ptr<vcl::MessageBoxSpy> m_boxes;
    std::unique_ptr<TWebUpdate> m_wu;
    std::unique_ptr<TWebUpdateWizard> m_wiz;
    QElapsedTimer m_sinceTick;
    // The largest interval between two ticks in the current round, reset as each round starts.
    qint64 m_gap = 0;
    QTimer m_ticker;
};

// Fails when the server has no port, a folder cannot be used, or the program or the updater cannot
// be placed; the updater is copied from a path fixed at build time.
bool Soak::setUp()
{
    m_server = std::make_unique<HttpTestServer>();
    m_tmp = std::make_unique<QTemporaryDir>();
    m_docs = std::make_unique<QTemporaryDir>();
    m_app = std::make_unique<QTemporaryDir>();
    m_boxes = std::make_unique<vcl::MessageBoxSpy>();
    if (!m_server->port() || !m_tmp->isValid() || !m_docs->isValid() || !m_app->isValid())
        return false;
    QFile f(m_app->filePath(ProgramName));
    if (!f.open(QIODevice::WriteOnly) || f.write(ProgramV1) != ProgramV1.size())
        return false;
    f.close();
    if (!QFile::copy(QStringLiteral(SARNAVEL_UPDATER_PATH), m_app->filePath(UpdaterName)))
        return false;
    m_ticker.setInterval(10);
    // Each tick records the time since the previous one; while the event loop is blocked no tick
    // comes, so the next one measures the stall, and a 500 ms block shows as a gap of about 500.
    QObject::connect(&m_ticker, &QTimer::timeout, [this] { m_gap = std::max(m_gap, m_sinceTick.restart()); });
    return true;
}

void Soak::tearDown()
{
    // The wizard goes before the update object it was configured with, and both go before the
    // server.
    m_wiz.reset();
    m_wu.reset();
    m_server.reset();
}

// The current page's object name, or "<closed>" once the dialog is gone; drive and round compare
// these names.
QString Soak::page() const
{
    QDialog* d = m_wiz ? m_wiz->Dialog() : nullptr;
    if (!d)
        return QStringLiteral("<closed>");
    return d->findChild<QStackedWidget*>(QStringLiteral("Pages"))->currentWidget()->objectName();
}

// An empty string when the wizard, the dialog or the label is missing, so callers compare without
// checks.
QString Soak::text(const char* name) const
{
    QDialog* d = m_wiz ? m_wiz->Dialog() : nullptr;
    const QLabel* l = d ? d->findChild<QLabel*>(QLatin1String(name)) : nullptr;
    return l ? l->text() : QString();
}

// Returns false without clicking when the button is missing or disabled, which callers read as the
// page offering no next step.
bool Soak::clickAction()
{
    QDialog* d = m_wiz->Dialog();
    QPushButton* b = d ? d->findChild<QPushButton*>(QStringLiteral("ActionButton")) : nullptr;
    if (!b || !b->isEnabled())
        return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

// qWait keeps the event loop and its timers running, so the ticker and the server's transfers go
// on during the wait.
bool Soak::waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

Plan Soak::makePlan(int n)
{
    Plan p;
    p.kind = Kind(n % int(Kind::KindCount));
    // Each round's files sit under a folder of its own, so routes of different rounds never share
    // a path.
    const QString dir = QStringLiteral("/Quillmarsh/r%1/").arg(n);
    QString control
        = QStringLiteral("[Update]\nRule=version\nVersion=1.%1\nDescription=Round %1\n").arg(n) + expiresLine();
    struct F {
        QString name;
        QByteArray body;
        Route route;
        bool restart = false;
        QString component;
    };
    QList<F> files;
    // Only a mixture has 2 to 4 files; every other kind has exactly one.
    const int fileCount = p.kind == Kind::Mixture ? int(pick(m_rng, 2, 4)) : 1;
    for (int i = 0; i < fileCount; ++i) {
        F f;
        f.name = QStringLiteral("lib/part%1.bin").arg(i + 1);
        // Sizes from 1 byte to 3 MiB, so cuts land anywhere from the first byte to deep inside a
        // large transfer.
        f.body = randomBytes(m_rng, pick(m_rng, 1, 3 * 1024 * 1024));
        f.route.body = f.body;
        // One file in four asks for a restart, which needs the updater in the program folder.
        f.restart = m_rng.bounded(4) == 0;
        files.append(f);
    }
    Route controlRoute, sigRoute;
    // Sets the fault on one file's route and returns the pattern its failure must match; the file
    // name is escaped, so "lib/part1.bin" matches only itself.
    auto downloadFault = [&](F& f, Kind k) {
        const qint64 size = f.body.size();
        switch (k) {
        case Kind::DownloadClose:
            f.route.fault = m_rng.bounded(2) ? Fault::CloseMid : Fault::ResetMid;
            f.route.cut = cutInside(m_rng, size);
            return QStringLiteral("^%1\n%2: .+").arg(escapeRe(FailedDownloadText), escapeRe(f.name));
        case Kind::DownloadStall:
            f.route.fault = Fault::StallMid;
            f.route.cut = cutInside(m_rng, size);
            return QStringLiteral("^%1\n%2: the server sent nothing for 1 s$")
                .arg(escapeRe(FailedDownloadText), escapeRe(f.name));
        case Kind::DownloadMoreThanStated:
            // The server's own Content-Length is honest; the control file states less.
            f.route.body = f.body + randomBytes(m_rng, pick(m_rng, 1, 64 * 1024));
            // For a 1000-byte file the server sends 1001 to 1000 + 64 KiB bytes under a matching
            // Content-Length, and the message must name 1000 bytes.
            return QStringLiteral("^%1\n%2: the server sends more than the %3 bytes the control file states\\.$")
                .arg(escapeRe(FailedDownloadText), escapeRe(f.name))
                .arg(size);
        default:
            // Content-Length below the body: what the client takes is short.
            f.route.fault = Fault::ShortLength;
            f.route.cut = cutInside(m_rng, size);
            return QStringLiteral("^%1\n%2: .+").arg(escapeRe(FailedDownloadText), escapeRe(f.name));
        }
    };
    QString expected;
    // Only a mixture extends the control file here; every other kind keeps the [Update] section
    // and its file sections.
    switch (p.kind) {
    case Kind::CheckClose:
    case Kind::CheckStall:
    case Kind::CheckMoreThanDeclared:
    case Kind::CheckOversize:
    case Kind::SignatureFault:
    case Kind::DownloadClose:
    case Kind::DownloadStall:
    case Kind::DownloadMoreThanStated:
    case Kind::DownloadMoreThanDeclared:
    case Kind::KindCount:
        break;
    case Kind::Mixture:
        // Some pages on the way, healthy and junk-trailed files first, then one real fault.
        if (m_rng.bounded(2))
            control += QStringLiteral("[ReleaseNotes]\nText=Notes of round %1\n").arg(n);
        if (m_rng.bounded(2))
            control += QStringLiteral("[License]\nText=Licence of round %1\n").arg(n);
        if (m_rng.bounded(2)) {
            control += QStringLiteral("[Components]\ndocs=Manual\n");
            files.last().component = QStringLiteral("docs");
        }
        break;
    }
    // File sections come after every optional page, each with download location rN/fM, matching
    // the route key built at the end.
    for (int i = 0; i < files.size(); ++i) {
        const F& f = files[i];
        QString extra;
        if (f.restart)
            extra += QStringLiteral("Restart=1\n");
        if (!f.component.isEmpty())
            extra += QStringLiteral("Component=%1\n").arg(f.component);
        control += fileSection(i + 1, f.name, f.body, QStringLiteral("r%1/f%2").arg(n).arg(i + 1), extra);
    }
    QByteArray controlBytes = control.toUtf8();
    // The signature covers the finished control bytes; CheckOversize replaces both body and
    // signature, so its enlarged file is signed as well.
    const QByteArray sig = webupdate::encodeSignatureFile(sign(controlBytes));
    controlRoute.body = controlBytes;
    sigRoute.body = sig;

    // The whole-request limit or the transfer's own pause limit, whichever fires first.
    const QString timedOut = QStringLiteral("^%1\n(The update server did not answer within 1 s\\.|"
                                            "the server sent nothing for 1 s)$")
                                 .arg(escapeRe(NoConnectText));
    // Any detail after the no-connect text.
    const QString checkFailed = QStringLiteral("^%1\n.+").arg(escapeRe(NoConnectText));
    // Each refusal alternative is anchored on its own and ends in an empty detail line.
    const QString refused = QStringLiteral("^The (signature of the )?update information .+refused\\.\n$|"
                                           "^The update information is not valid: .+\n$|"
                                           "^The signature file is larger than allowed; the update is refused\\.\n$");
    switch (p.kind) {
    case Kind::CheckClose:
        // Half of these rounds close the connection, the other half reset it.
        controlRoute.fault = m_rng.bounded(2) ? Fault::CloseMid : Fault::ResetMid;
        controlRoute.cut = cutInside(m_rng, controlBytes.size());
        // Cut short: refused by its signature if the client takes the short body.
        expected = checkFailed + u'|' + refused;
        break;
    case Kind::CheckStall:
        controlRoute.fault = Fault::StallMid;
        controlRoute.cut = cutInside(m_rng, controlBytes.size());
        expected = timedOut;
        break;
    case Kind::CheckMoreThanDeclared:
        controlRoute.fault = Fault::ShortLength;
        controlRoute.cut = cutInside(m_rng, controlBytes.size());
        expected = checkFailed + u'|' + refused;
        break;
    case Kind::CheckOversize: {
        // A signed control file over the cap, whole or cut off past the cap.
        QByteArray big = controlBytes;
        // Adds lines of 5464 base64 characters, from 4096 random bytes, until the body is past the
        // cap, overshooting by at most one such line.
        while (big.size() <= webupdate::MaxControlFileSize)
            big += "; " + randomBytes(m_rng, 4096).toBase64() + "\n";
        controlRoute.body = big;
        sigRoute.body = webupdate::encodeSignatureFile(sign(big));
        if (m_rng.bounded(2)) {
            controlRoute.fault = Fault::CloseMid;
            // The cut lies past the cap, so more than the allowed size arrives before the
            // connection closes.
            controlRoute.cut = pick(m_rng, webupdate::MaxControlFileSize + 1, big.size() - 1);
        }
        expected = QStringLiteral("^%1\nThe control file is larger than allowed\\.$").arg(escapeRe(NoConnectText));
        break;
    }
    case Kind::SignatureFault: {
        // Four transfer faults plus None; with None the signature is padded with the base64 of 8
        // KiB to 4 MiB of random bytes.
        const Fault faults[] = {Fault::CloseMid, Fault::ResetMid, Fault::StallMid, Fault::ShortLength, Fault::None};
        sigRoute.fault = faults[m_rng.bounded(5)];
        sigRoute.cut = cutInside(m_rng, sig.size());
        if (sigRoute.fault == Fault::None) // far more than a signature file
            sigRoute.body = sig + randomBytes(m_rng, pick(m_rng, 8 * 1024, 4 * 1024 * 1024)).toBase64();
        // Depending on how the signature arrives, the round ends either refused or timed out.
        expected = refused + u'|' + timedOut;
        break;
    }
    case Kind::DownloadClose:
    case Kind::DownloadStall:
    case Kind::DownloadMoreThanStated:
    case Kind::DownloadMoreThanDeclared:
        expected = downloadFault(files[0], p.kind);
        break;
    case Kind::Mixture: {
        // bad runs from 1 to files.size() - 1, so at least one file comes before the faulty one;
        // with 3 files bad is 1 or 2.
        const qsizetype bad = pick(m_rng, 1, files.size() - 1);
        // Each earlier file trails junk with a chance of one in three; files after the faulty one
        // stay healthy.
        for (qsizetype i = 0; i < bad; ++i)
            if (m_rng.bounded(3) == 0)
                files[i].route.fault = Fault::TrailingJunk;
        const Kind kinds[]
            = {Kind::DownloadClose, Kind::DownloadStall, Kind::DownloadMoreThanStated, Kind::DownloadMoreThanDeclared};
        const Kind k = kinds[m_rng.bounded(4)];
        // Its returned pattern is dropped; the wider pattern below accepts any file's failure.
        downloadFault(files[bad], k);
        // An earlier file's junk may spoil a later answer first: any file's failure counts.
        expected = QStringLiteral("^%1\nlib/part[1-9]\\.bin: .+").arg(escapeRe(FailedDownloadText));
        // The control route has no fault at this point, so one mixture in four also trails junk
        // after the control file and may end at the check instead.
        if (controlRoute.fault == Fault::None && m_rng.bounded(4) == 0) {
            controlRoute.fault = Fault::TrailingJunk;
            expected += u'|' + checkFailed + u'|' + refused;
        }
        break;
    }
    case Kind::KindCount:
        break;
    }
    p.expected = QRegularExpression(expected);
    // Routes for the control file, its signature under the same path plus ".sig", and each file as
    // fM under the round's folder.
    p.routes.insert(ControlPath.toUtf8(), controlRoute);
    p.routes.insert((ControlPath + QStringLiteral(".sig")).toUtf8(), sigRoute);
    QStringList desc;
    // Every route appears as fault/cut, files also with their size, e.g. "f1 2048B close/700".
    desc << QStringLiteral("control %1/%2").arg(QLatin1String(faultName(controlRoute.fault))).arg(controlRoute.cut)
         << QStringLiteral("sig %1/%2").arg(QLatin1String(faultName(sigRoute.fault))).arg(sigRoute.cut);
    for (int i = 0; i < files.size(); ++i) {
        p.routes.insert((dir + QStringLiteral("f%1").arg(i + 1)).toUtf8(), files[i].route);
        desc << QStringLiteral("f%1 %2B %3/%4")
                    .arg(i + 1)
                    .arg(files[i].body.size())
                    .arg(QLatin1String(faultName(files[i].route.fault)))
                    .arg(files[i].route.cut);
    }
    p.describe = desc.join(QStringLiteral(", "));
    return p;
}

// Drives the wizard like a user: Start, then through every page up to the outcome.
bool Soak::drive(const Plan& plan, QString* outcome)
{
    // A fresh update object and wizard every round, given the round's temporary, documents and
    // program paths.
    m_server->setRoutes(plan.routes);
    m_wu = std::make_unique<TWebUpdate>();
    m_wiz = std::make_unique<TWebUpdateWizard>();
    update::configureWebUpdate(m_wu.get());
    update::configureWizard(m_wiz.get(), m_wu.get());
    m_wu->URL = m_server->url(ControlPath);
    m_wu->TempPath = m_tmp->path();
    m_wu->DocumentsPath = m_docs->path();
    m_wu->ApplicationPath = m_app->filePath(ProgramName);
    m_wu->CurrentVersion = QStringLiteral("1.0.0.0");
    // 1 s, the limit the expected time-out messages name.
    m_wu->Timeout = TimeoutMs;
    // The probe always reports the network up and Terminate does nothing, so neither depends on
    // the machine running the soak.
    m_wu->ConnectionProbe = [] { return TWebUpdate::NetState::Up; };
    m_wu->Terminate = [] {};

    QElapsedTimer clock;
    clock.start();
    // The wizard must open on its welcome page and take the Start click, or the round fails at
    // once.
    if (!m_wiz->Open(false) || page() != u"WelcomePage" || !clickAction()) {
        *outcome = QStringLiteral("the wizard did not start");
        return false;
    }
    // Time left of the round's budget, never negative, handed to each wait.
    const auto left = [&] { return int(std::max<qint64>(0, RoundDeadlineMs - clock.elapsed())); };
    for (;;) {
        if (clock.elapsed() > RoundDeadlineMs) {
            *outcome = QStringLiteral("no outcome within %1 ms (page %2)").arg(RoundDeadlineMs).arg(page());
            return false;
        }
        // Waits until the wizard leaves the welcome and download pages, that is until it shows a
        // page that needs the user or a result.
        if (!waitFor([this] { return page() != u"WelcomePage" && page() != u"DownloadPage"; }, left())) {
            *outcome = QStringLiteral("no outcome within %1 ms (page %2)").arg(RoundDeadlineMs).arg(page());
            return false;
        }
        const QString p = page();
        if (p == u"ResultPage") {
            // On the result page the action button's caption decides: Exit ends the drive, and any
            // other caption is clicked and the loop goes on.
            const QString action = m_wiz->Dialog()->findChild<QPushButton*>(QStringLiteral("ActionButton"))->text();
            if (action == u"Exit")
                break;
            if (!clickAction()) {
                *outcome = QStringLiteral("result page %1 without a usable button").arg(action);
                return false;
            }
        } else if (p == u"NotesPage" || p == u"ComponentsPage") {
            clickAction();
        } else if (p == u"LicensePage") {
            // Clicks the accept radio button at (5, 5), inside the button itself, before pressing
            // the action button.
            QTest::mouseClick(m_wiz->Dialog()->findChild<QRadioButton*>(QStringLiteral("AcceptRadio")), Qt::LeftButton,
                {}, QPoint(5, 5));
            clickAction();
        } else {
            *outcome = QStringLiteral("ended on %1: %2").arg(p, text("DoneLabel"));
            return false;
        }
    }
    longestRound = std::max(longestRound, clock.elapsed());
    // The outcome is both labels joined by a newline, the form every plan's pattern is written
    // for.
    const QString detail = text("DetailLabel");
    *outcome = text("ResultLabel") + u'\n' + detail;
    return true;
}

// Nothing installed, nothing left in the temporary folder, no connection left open.
bool Soak::checkClean(QString* why)
{
    // entryList sorts by name by default, so the folder must list exactly the program then the
    // updater, and the program must still hold its original bytes.
    const QStringList app = QDir(m_app->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    QFile f(m_app->filePath(ProgramName));
    if (app != QStringList {ProgramName, UpdaterName} || !f.open(QIODevice::ReadOnly) || f.readAll() != ProgramV1) {
        *why = QStringLiteral("the program's folder changed: %1").arg(app.join(u' '));
        return false;
    }
    // Any entry left in the temporary folder fails the round.
    const QStringList tmp = QDir(m_tmp->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    if (!tmp.isEmpty()) {
        *why = QStringLiteral("left in the temporary folder: %1").arg(tmp.join(u' '));
        return false;
    }
    // The server's open connections get up to 3 s to reach zero.
    if (!waitFor([this] { return m_server->openConnections() == 0; }, CloseDeadlineMs)) {
        *why = QStringLiteral("%1 connections still open").arg(m_server->openConnections());
        return false;
    }
    // No message box may have been shown; failures must appear on the wizard's pages only.
    if (m_boxes->count() != 0) {
        *why = QStringLiteral("message box: %1").arg(m_boxes->texts().join(u'|'));
        return false;
    }
    return true;
}

bool Soak::round(int n)
{
    // Published for the watchdog's report before the round starts.
    g_round = n;
    const Plan plan = makePlan(n);
    m_gap = 0;
    // The gap clock and the ticker start right before the drive, so each round measures only
    // itself.
    m_sinceTick.start();
    m_ticker.start();
    QString outcome;
    bool ok = drive(plan, &outcome);
    QString why;
    if (!ok) {
        why = outcome;
    } else if (!plan.expected.match(outcome).hasMatch()) {
        ok = false;
        why = QStringLiteral("unexpected outcome: \"%1\"").arg(outcome);
    }
    // The user closes the wizard: Exit, or the title bar whatever the page.
    if (m_wiz && m_wiz->Dialog()) {
        // A passing round closes through its Exit button; a failing one, or one whose button
        // cannot be clicked, is closed as if by the title bar on whatever page it shows.
        if (!(ok && clickAction()))
            m_wiz->Dialog()->close();
        // A wizard that does not close sets the reason only when nothing earlier did.
        if (!waitFor([this] { return !m_wiz->Dialog(); }, CloseDeadlineMs) && why.isEmpty()) {
            ok = false;
            why = QStringLiteral("the wizard did not close");
        }
    }
    m_ticker.stop();
    // The stall check runs for rounds that already failed too, adding its text to the reason.
    if (m_gap >= MaxGapMs) {
        ok = false;
        why += QStringLiteral(" the event loop stalled for %1 ms").arg(m_gap);
    }
    longestGap = std::max(longestGap, m_gap);
    m_wiz.reset();
    m_wu.reset();
    // Deletes objects scheduled with deleteLater now, so anything the wizard left for later
    // deletion is gone before the checks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QString dirty;
    if (!checkClean(&dirty)) {
        ok = false;
        why += u' ' + dirty;
        // Start the next round clean.
        for (const QString& e : QDir(m_tmp->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden)) {
            // Each leftover is removed both as a folder and as a file, whichever it is, and the
            // message boxes are cleared, so one dirty round does not fail every round after it.
            QDir(m_tmp->filePath(e)).removeRecursively();
            QFile::remove(m_tmp->filePath(e));
        }
        m_boxes->clear();
    }
    // Any finished round, passing or not, counts as progress for the watchdog.
    g_lastProgress = nowMs();
    if (ok) {
        ++correct;
        ++perKind[int(plan.kind)];
        if (m_verbose)
            std::printf("round %d %s: %s\n", n, kindName(plan.kind),
                qPrintable(QString(outcome).replace(QStringLiteral("\n"), QStringLiteral(" | "))));
    } else {
        ++wrong;
        // A wrong round is always printed with the plan's description, so its faults and cuts can
        // be replayed with the same seed.
        std::printf("round %d %s: WRONG: %s\n   [%s]\n", n, kindName(plan.kind), qPrintable(why.trimmed()),
            qPrintable(plan.describe));
    }
    std::fflush(stdout);
    return ok;
}

// A healthy server must give a completed update: proves the rounds could tell success from failure.
bool Soak::baseline()
{
    // A 200 KiB file with a clean control file and signature; drive returns false on the done
    // page, so its result is ignored and the page is checked instead.
    const QByteArray body = randomBytes(m_rng, 200 * 1024);
    const QString control = QStringLiteral("[Update]\nRule=version\nVersion=1.1\nDescription=Baseline\n")
        + expiresLine() + fileSection(1, QStringLiteral("lib/base.bin"), body, QStringLiteral("base/f1"));
    Plan plan;
    plan.routes.insert(ControlPath.toUtf8(), Route {control.toUtf8(), Fault::None, 0});
    plan.routes.insert((ControlPath + QStringLiteral(".sig")).toUtf8(),
        Route {webupdate::encodeSignatureFile(sign(control.toUtf8())), Fault::None, 0});
    plan.routes.insert("/Quillmarsh/base/f1", Route {body, Fault::None, 0});
    // Into a folder of its own; the rounds keep theirs untouched.
    std::unique_ptr<QTemporaryDir> rounds = std::move(m_app);
    // The new folder gets a copy of the program but no updater; the baseline's file section asks
    // for no restart.
    m_app = std::make_unique<QTemporaryDir>();
    QFile::copy(rounds->filePath(ProgramName), m_app->filePath(ProgramName));
    QString outcome;
    drive(plan, &outcome);
    const bool done = page() == u"DonePage" && text("DoneLabel") == u"Update completed ...";
    if (m_wiz->Dialog())
        m_wiz->Dialog()->close();
    waitFor([this] { return !m_wiz->Dialog(); }, CloseDeadlineMs);
    m_wiz.reset();
    m_wu.reset();
    QFile installed(m_app->filePath(QStringLiteral("lib/base.bin")));
    // The installed file, under the program folder, must hold exactly the served bytes, and the
    // temporary folder must be empty.
    const bool ok = done && installed.open(QIODevice::ReadOnly) && installed.readAll() == body
        && QDir(m_tmp->path()).isEmpty(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    // The rounds' folder is restored whether or not the baseline passed.
    m_app = std::move(rounds);
    if (!ok)
        std::printf("baseline: a healthy update did not install (%s)\n", qPrintable(outcome));
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Set before QApplication is built, overriding any platform given in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The checker's warnings are the failures this run provokes on purpose; the
    // offscreen platform's notes are noise. Only criticals get through.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    QApplication app(argc, argv);
    int rounds = 200;
    int seconds = 300;
    quint64 seed = 20261211;
    bool verbose = false;
    const QStringList args = app.arguments();
    // An unknown flag, or a flag missing its value, prints the usage and exits with 2; rounds and
    // seconds are at least 1.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == u"--rounds" && i + 1 < args.size())
            rounds = std::max(1, args[++i].toInt());
        else if (args[i] == u"--seconds" && i + 1 < args.size())
            seconds = std::max(1, args[++i].toInt());
        else if (args[i] == u"--seed" && i + 1 < args.size())
            seed = args[++i].toULongLong();
        else if (args[i] == u"--verbose")
            verbose = true;
        else {
            std::fprintf(stderr, "usage: soak_update [--rounds N] [--seconds S] [--seed X] [--verbose]\n");
            return 2;
        }
    }
    // Stamped before the watchdog is built, so it starts from a fresh time before setUp and the
    // baseline.
    g_lastProgress = nowMs();
    Watchdog watchdog(g_lastProgress, WatchdogMs, [](int stuckSeconds) {
        std::fprintf(stderr, "soak_update: STUCK for %d s in round %d\n", stuckSeconds, g_round.load());
    });
    const int fdStart = openFds();
    const int threadsStart = threadCount();
    Soak soak(seed, verbose);
    if (!soak.setUp()) {
        std::printf("soak_update: cannot set up the server or the folders\n");
        return 1;
    }
    // A failed baseline marks the run broken, but the rounds still run.
    bool broken = !soak.baseline();

    // At least one full cycle of the ten kinds, or a tenth of the rounds when that is more, capped
    // at the round count: 200 rounds warm up for 20, 15 for 10, 5 for 5.
    const int warmUp = std::min(rounds, std::max(int(Kind::KindCount), rounds / 10));
    int fdWarm = 0, threadsWarm = 0;
    long rssWarm = 0;
    QElapsedTimer clock;
    clock.start();
    int done = 0;
    for (int n = 1; n <= rounds; ++n) {
        // The time budget is checked before each round, so a round already under way always
        // finishes.
        if (clock.elapsed() > qint64(seconds) * 1000)
            break;
        if (!soak.round(n))
            broken = true;
        ++done;
        // Snapshot right after the warm-up round; with fewer rounds done the values stay 0.
        if (n == warmUp) {
            fdWarm = openFds();
            threadsWarm = threadCount();
            rssWarm = statusKb("VmRSS");
        }
    }
    // Threads of finished transfers end shortly after; give them a moment.
    QElapsedTimer settle;
    settle.start();
    // Waits up to 3 s in 50 ms steps, with the event loop running, for the counts to fall back
    // within the slack; the counts after this are the final ones.
    while (settle.elapsed() < 3000 && (openFds() > fdWarm + FdSlack || threadCount() > threadsWarm + ThreadSlack))
        QTest::qWait(50);
    const int fdEnd = openFds();
    const int threadsEnd = threadCount();
    const long rssEnd = statusKb("VmRSS");

    std::printf("soak_update: seed %llu, %d rounds in %.1f s (warm-up %d), %lld requests, %lld faults served\n",
        static_cast<unsigned long long>(seed), done, clock.elapsed() / 1000.0, warmUp,
        static_cast<long long>(soak.requests()), static_cast<long long>(soak.faultsServed()));
    std::printf("  failures reported correctly: %d\n", soak.correct);
    for (int k = 0; k < int(Kind::KindCount); ++k)
        std::printf("    %-52s %d\n", kindName(Kind(k)), soak.perKind[k]);
    std::printf("  wrong outcomes:               %d (must be 0)\n", soak.wrong);
    std::printf("  longest round:                %lld ms (limit %d)\n", static_cast<long long>(soak.longestRound),
        RoundDeadlineMs);
    std::printf("  longest event-loop gap:       %lld ms (limit %lld)\n", static_cast<long long>(soak.longestGap),
        static_cast<long long>(MaxGapMs));
    std::printf("  peak RSS:                     %ld kB (after warm-up %ld kB, end %ld kB)\n", statusKb("VmHWM"),
        rssWarm, rssEnd);
    std::printf("  file descriptors:             start %d, after warm-up %d, end %d\n", fdStart, fdWarm, fdEnd);
    std::printf(
        "  threads:                      start %d, after warm-up %d, end %d\n", threadsStart, threadsWarm, threadsEnd);
    // Applies only when rounds ran past the warm-up, since only then was a snapshot taken: with
    // 200 rounds and a warm-up of 20, the end counts may exceed it by 4 descriptors and 2 threads.
    if (done > warmUp && (fdEnd > fdWarm + FdSlack || threadsEnd > threadsWarm + ThreadSlack)) {
        std::printf("soak_update: file descriptors or threads grew after the warm-up\n");
        broken = true;
    }
    // Releases the wizard and the server after the figures are printed.
    soak.tearDown();
    std::printf("soak_update: %s\n", broken ? "FAILED" : "ok");
    return broken ? 1 : 0;
}
