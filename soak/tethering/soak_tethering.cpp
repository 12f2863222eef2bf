// Tethering soak: companions over socket pairs against the real framework.
//  (a) connects and disconnects, every other one abrupt (the socket closed in the
//      middle of a frame) with texts still in flight;
//  (b) texts from four companions at once, every one accounted for in order per sender;
//  (c) the window's tethering control: two companions' texts into the received-text
//      box while the window sends texts back with the send button.
// Prints its figures and exits non-zero when an invariant breaks: a text lost,
// duplicated or out of order, a connection that never left, or file descriptors
// or threads growing after warm-up.
#include "Controls.h"
#include "LinkContract.h"
#include "ProcessStats.h"
#include "RemoteClient.h"
#include "SocketPairTransport.h"
#include "Tethering.h"
#include "TetheringControl.h"
#include "TetheringProtocol.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QThread>
#include <cstdio>
#include <functional>

using namespace tethering;

namespace {

// Runs the window's event loop until done() or timeoutMs pass.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so a condition that holds on the last pass still
    // returns true; each pass lets queued events run for at most 5 ms and then sleeps 0.2 ms, so
    // the wait never spins idle.
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

// Counts every warning, critical and fatal message over the whole run; the total is printed with
// the figures but never fails the run by itself.
int g_warnings = 0;
void countWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    // Info must be filtered here by name: QtInfoMsg has a higher enum value than QtCriticalMsg, so
    // without this return the test below would echo every info message.
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    // Only the first three warnings are echoed, so a flood of them cannot bury the output, while
    // criticals and fatals are always echoed.
    if (++g_warnings <= 3 || type >= QtCriticalMsg)
        std::fprintf(stderr, "log: %s\n", qPrintable(text));
}

// Tallies for all three phases together; at the end any non-zero lost, outOfOrder, duplicated or
// strays breaks the run, whereas errors and operations are only reported.
struct Figures {
    // Raised by the phases for each connect, each disconnect, each delivered text and each button
    // reply.
    qint64 operations = 0;
    qint64 errors = 0; // failures the framework or the client reported
    qint64 lost = 0;
    qint64 outOfOrder = 0;
    qint64 duplicated = 0;
    qint64 strays = 0; // texts that arrived from the wrong sender or unannounced
};

// Texts of the form "<tag>:<n>", checked in order per tag.
struct Ledger {
    // Every number received per tag, in arrival order with duplicates included, so its size counts
    // arrivals rather than distinct numbers.
    QHash<QString, QList<int>> byTag;
    QHash<QString, QString> senderOfTag; // tag -> profile id that sent it
    // Must point at main's Figures before the first take().
    Figures* figures = nullptr;
    // Texts recorded across all phases; each phase takes the difference from its starting value to
    // count its own arrivals.
    qint64 total = 0;

    // Splits at the last colon: "a7:2" gives tag "a7" and n = 2. The sender test compares the
    // profile id registered for the tag with the resource's sender, so a text under another
    // sender's tag or with a number that does not parse is a stray and is not recorded.
    void take(const TRemoteResource& r)
    {
        const QString text = r.Value.AsString();
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        const int n = text.mid(colon + 1).toInt(&ok);
        const QString tag = text.left(colon);
        if (colon < 0 || !ok || senderOfTag.value(tag) != r.Profile.ProfileIdentifier) {
            ++figures->strays;
            return;
        }
        // The first number for a tag must be 0 and each later one the previous plus one: with [0,
        // 1, 2] recorded, 2 is a duplicate, 1 is out of order, 4 is a gap and is also out of
        // order, and only 3 is clean; the number is appended in every case.
        QList<int>& got = byTag[tag];
        if (!got.isEmpty() && n <= got.last())
            ++(n == got.last() ? figures->duplicated : figures->outOfOrder);
        else if (n != (got.isEmpty() ? 0 : got.last() + 1))
            ++figures->outOfOrder; // a gap: something before it went missing or comes later
        got.append(n);
        ++total;
    }
};

} // namespace

int main(int argc, char** argv)
{
    // The offscreen platform is only a default, so a platform set in the environment is kept; it
    // has to be in place before QApplication is built.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int connects = 1000;
    int windowTexts = 20000;
    int texts = 100000;
    int senders = 4;
    // Options come as flag and value pairs; unknown flags are skipped together with their value, a
    // last flag without a value is ignored, a non-number reads as 0, and --senders stays at least
    // 1 so the division per sender below never divides by zero.
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray a = argv[i];
        const int v = QByteArray(argv[i + 1]).toInt();
        if (a == "--connects")
            connects = v;
        else if (a == "--texts")
            texts = v;
        else if (a == "--window-texts")
            windowTexts = v;
        else if (a == "--senders")
            senders = qMax(1, v);
    }
    // Installed after QApplication has been built; from here on every warning the framework logs
    // is counted.
    qInstallMessageHandler(countWarnings);

    // Short limits make a broken adapter start, handshake, frame or send show up within seconds;
    // the keep-alive timeout is well above the 1 s keep-alive the companions are given below.
    TTetheringTimings timings;
    timings.adapterStartTimeoutMs = 1000;
    timings.sendTimeoutMs = 2000;
    timings.handshakeTimeoutMs = 3000;
    timings.frameTimeoutMs = 1000;
    timings.keepAliveIntervalMs = 500;
    timings.keepAliveTimeoutMs = 10000;

    QElapsedTimer total;
    total.start();
    // Counts taken before the manager exists; they are printed, but the growth check compares the
    // end counts with the warm-up snapshot from phase (a).
    const int fdStart = openFds();
    const int threadsStart = threadCount();

    Figures fig;
    Ledger ledger;
    ledger.figures = &fig;
    QStringList broken;
    // -1 means no warm-up snapshot was taken; the end of main then falls back to the start counts.
    int fdWarm = -1, threadsWarm = -1;
    long rssWarm = -1;

    {
        // Every framework object lives inside this block, so all of them are destroyed before the
        // final descriptor and thread counts are taken.
        TTetheringManager manager(timings);
        manager.Text = QStringLiteral("TManager1");
        manager.AllowedAdapters = QStringLiteral("SocketPair");
        // Listed among the manager's transports; pairs->connect() below hands out a companion's
        // descriptor and gives a negative value when it fails.
        auto pairs = std::make_shared<SocketPairTransport>();
        manager.Transports.append(pairs);
        TTetheringAppProfile profile;
        profile.Text = QStringLiteral("Quenlith Server");
        profile.Group = QStringLiteral("quillmarsh");
        // The ledger sees every resource the profile receives, in all three phases.
        QObject::connect(&profile, &TTetheringAppProfile::OnResourceReceived, &profile,
            [&](QObject*, const TRemoteResource& r) { ledger.take(r); });
        profile.SetManager(&manager);
        TMemo memo;
        TEdit edit;
        TSaveDialog saveDialog;
        TetheringControl control({&manager, &profile, &memo, &edit, &saveDialog, nullptr});
        // Stays false until phase (c), so the window's box holds only that phase's texts.
        bool toWindow = false;
        QObject::connect(
            &profile, &TTetheringAppProfile::OnResourceReceived, &control, [&](QObject*, const TRemoteResource& r) {
                if (toWindow)
                    control.receiveResource(r);
            });

        // Each companion gets its default options for the given profile text with a 1 s
        // keep-alive.
        auto options = [](const QString& text) {
            RemoteClient::Client::Options o = RemoteClient::options(text);
            o.keepAliveMs = 1000;
            return o;
        };
        // True once the manager lists no remote profile at all, after waiting at most 5 s; used
        // after every departure to show that the connection really left.
        auto leftAll = [&] { return waitUntil([&] { return manager.RemoteProfiles().Count() == 0; }, 5000); };

        // (a) connects and disconnects.
        constexpr int TextsPerConnect = 3;
        // What the count after phase (a) needs per visit: the tag of its texts, whether it closed
        // abruptly, and how many receipts it held when it finished.
        struct Visit {
            QString tag;
            bool abrupt = false;
            int acked = 0;
        };
        QList<Visit> visits;
        QElapsedTimer phase;
        phase.start();
        for (int i = 0; i < connects; ++i) {
            // The warm-up snapshot comes after 100 visits with the default 1000 connects, after a
            // tenth of the visits with fewer, and before the first visit when there are fewer than
            // 10.
            if (i == qMin(100, connects / 10)) {
                fdWarm = openFds();
                threadsWarm = threadCount();
                rssWarm = statusKb("VmRSS");
            }
            // Odd visits close abruptly, so 1000 connects give 500 abrupt visits and 500 graceful
            // ones.
            Visit v {QStringLiteral("a%1").arg(i), i % 2 == 1, 0};
            RemoteClient c(options(QStringLiteral("Visitor %1").arg(i)));
            const int fd = pairs->connect();
            // A failed connection only adds an error: nothing was listed, so there is nothing to
            // wait out.
            if (fd < 0 || !c.open(fd)) {
                ++fig.errors;
                std::fprintf(stderr, "connect %d: no socket pair\n", i);
                continue;
            }
            // Waits for the handshake to finish or the client to close; only a ready client goes
            // on, and one that is not ready is closed and waited out before the next visit.
            if (!waitUntil([&] { return c.isReady() || c.state() == RemoteClient::Client::State::Closed; }, 5000)
                || !c.isReady()) {
                ++fig.errors;
                std::fprintf(stderr, "connect %d: not ready: %s\n", i, qPrintable(c.lastError()));
                c.close();
                leftAll();
                continue;
            }
            // Registered before any text is sent, because take() checks each text's sender against
            // this entry.
            ledger.senderOfTag.insert(v.tag, c.profileId());
            // Visit N sends "aN:0", "aN:1" and "aN:2".
            c.sendMany(TextsPerConnect, [&](int k) { return QStringLiteral("%1:%2").arg(v.tag).arg(k); });
            if (v.abrupt) {
                // Half a frame more, then the socket goes away under it.
                ResourceMsg m;
                // The half frame carries the next number, "aN:3", under sequence 999; only the
                // first half of the encoded frame is written before the socket closes.
                m.seq = 999;
                m.fromProfile = c.profileId();
                m.toProfile = profile.Identifier();
                m.description = QStringLiteral("Chat String");
                m.value = QStringLiteral("%1:%2").arg(v.tag).arg(TextsPerConnect);
                const QByteArray frame = encodeFrame(FrameType::Resource, encode(m));
                c.sendRaw(frame.left(frame.size() / 2));
                c.close();
                // For an abrupt visit only the texts receipted before the close are due; the
                // others may or may not arrive.
                v.acked = c.accepted();
            } else {
                // A graceful visit waits for a receipt or a refusal for all three texts before its
                // goodbye; a timeout here is only printed, and the count after the phase records
                // anything missing.
                if (!waitUntil([&] { return c.accepted() + c.refused() >= TextsPerConnect; }, 5000))
                    std::fprintf(stderr, "connect %d: receipts missing\n", i);
                v.acked = c.accepted();
                c.post([](RemoteClient::Client* client) { client->bye(); });
                c.run([] {});
            }
            // Refusals and client-side errors count as reported errors for every visit, abrupt or
            // graceful.
            fig.errors += c.refused() + c.errors().size();
            fig.operations += 2; // connect + disconnect
            // A connection still listed ends phase (a) at once; that visit is never recorded, so
            // its texts are never counted.
            if (!leftAll()) {
                broken << QStringLiteral("connection %1 still listed 5 s after it left").arg(i);
                break;
            }
            visits.append(v);
        }
        // Every text the server took (gave a receipt for) must have reached the profile;
        // graceful visitors' texts all of them.
        auto settled = [&] {
            for (const Visit& v : visits) {
                const qsizetype got = ledger.byTag.value(v.tag).size();
                if (got < (v.abrupt ? v.acked : TextsPerConnect))
                    return false;
            }
            return true;
        };
        // Waits up to 10 s for every visit to reach its due count; the loop after it records any
        // shortfall, e.g. an abrupt visit with 2 receipts and 1 text recorded adds 1 to lost.
        waitUntil(settled, 10000);
        qint64 inFlightLost = 0, aTexts = 0;
        for (const Visit& v : visits) {
            const qsizetype got = ledger.byTag.value(v.tag).size();
            aTexts += got;
            const int due = v.abrupt ? v.acked : TextsPerConnect;
            if (got < due)
                fig.lost += due - got;
            // An abrupt visit with 2 receipts and 2 texts recorded loses nothing and counts 1 as
            // unsent.
            if (v.abrupt)
                inFlightLost += TextsPerConnect - got; // never taken by the server: no receipt, not lost
        }
        fig.operations += aTexts;
        std::printf("connects: %lld visits (%lld abrupt), %lld texts delivered, %lld unsent at abrupt close, %.1f s\n",
            qint64(visits.size()), qint64((visits.size() + 1) / 2), aTexts, inFlightLost, phase.elapsed() / 1000.0);

        // (b) texts from several companions at once.
        phase.restart();
        // The clients live until the vector is cleared, which happens only after each one's
        // goodbye has been posted.
        std::vector<std::unique_ptr<RemoteClient>> clients;
        for (int s = 0; s < senders; ++s) {
            auto c = std::make_unique<RemoteClient>(options(QStringLiteral("Sender %1").arg(s)));
            const int fd = pairs->connect();
            if (fd < 0 || !c->open(fd) || !waitUntil([&] { return c->isReady(); }, 5000)) {
                broken << QStringLiteral("sender %1 did not connect").arg(s);
                break;
            }
            // Sender s writes under tag "bs", e.g. "b2:17" for its eighteenth text.
            ledger.senderOfTag.insert(QStringLiteral("b%1").arg(s), c->profileId());
            clients.push_back(std::move(c));
        }
        const qint64 before = ledger.total;
        // Integer division: with the defaults each of 4 senders sends 25000 texts, and any
        // remainder of --texts is never sent.
        const int perSender = texts / senders;
        // When any sender failed to connect the flood is skipped; that sender is already among the
        // broken invariants.
        if (clients.size() == size_t(senders)) {
            // Each sender writes in batches from its own thread while the others do too.
            constexpr int Batch = 500;
            for (int s = 0; s < senders; ++s) {
                // With 25000 texts per sender this posts 50 jobs of 500 texts each, numbered 0 to
                // 24999 in order, to that sender's queue.
                for (int from = 0; from < perSender; from += Batch) {
                    const int to = qMin(perSender, from + Batch);
                    // Captures by value because the job runs later on the client's thread, after
                    // this loop's variables have gone out of scope.
                    clients[s]->post([s, from, to](RemoteClient::Client* client) {
                        for (int n = from; n < to; ++n)
                            client->sendString(QStringLiteral("Chat String"), QStringLiteral("b%1:%2").arg(s).arg(n));
                    });
                }
            }
            const qint64 expected = qint64(perSender) * senders;
            // Two waits, neither of which fails the run by itself: up to 300 s for the profile to
            // take every text, then up to 30 s for the senders' receipts; the checks below judge
            // the result.
            if (!waitUntil([&] { return ledger.total - before >= expected; }, 300000))
                std::fprintf(stderr, "flood: only %lld of %lld texts after 300 s\n", ledger.total - before, expected);
            waitUntil(
                [&] {
                    for (auto& c : clients)
                        if (c->accepted() < perSender)
                            return false;
                    return true;
                },
                30000);
            for (int s = 0; s < senders; ++s) {
                const QList<int> got = ledger.byTag.value(QStringLiteral("b%1").arg(s));
                // Only the shortfall is counted here; order and duplicates were judged by the
                // ledger as each text arrived.
                fig.lost += qMax<qint64>(0, perSender - got.size());
                fig.errors += clients[s]->refused() + clients[s]->errors().size();
                if (clients[s]->accepted() != perSender)
                    broken << QStringLiteral("sender %1: %2 receipts for %3 texts")
                                  .arg(s)
                                  .arg(clients[s]->accepted())
                                  .arg(perSender);
                // A sender whose link dropped under the flood breaks the run even when all its
                // texts arrived.
                if (!clients[s]->isReady())
                    broken << QStringLiteral("sender %1 lost its link: %2").arg(s).arg(clients[s]->lastError());
            }
            fig.operations += ledger.total - before;
            std::printf("flood: %lld texts from %d senders in %.1f s (%.0f texts/s)\n", ledger.total - before, senders,
                phase.elapsed() / 1000.0, (ledger.total - before) * 1000.0 / qMax<qint64>(1, phase.elapsed()));
        }
        // Goodbyes are posted to every client's queue before the clients are destroyed, and
        // leftAll then checks that the manager dropped all of them.
        for (auto& c : clients)
            c->post([](RemoteClient::Client* client) { client->bye(); });
        clients.clear();
        if (!leftAll())
            broken << QStringLiteral("senders still listed after they left");

        // (c) the window: texts into the box while its send button sends texts back.
        phase.restart();
        // From here the window receives every resource as well as the ledger.
        toWindow = true;
        constexpr int WindowSenders = 2;
        constexpr int Replies = 200;
        for (int s = 0; s < WindowSenders; ++s) {
            // Both companions use the client profile text from the link contract, which the send
            // button looks for.
            auto c = std::make_unique<RemoteClient>(options(QString::fromLatin1(contract::ClientProfileText)));
            const int fd = pairs->connect();
            if (fd < 0 || !c->open(fd) || !waitUntil([&] { return c->isReady(); }, 5000)) {
                broken << QStringLiteral("window sender %1 did not connect").arg(s);
                break;
            }
            ledger.senderOfTag.insert(QStringLiteral("c%1").arg(s), c->profileId());
            clients.push_back(std::move(c));
        }
        // Waits until both are listed, so the send button has a target; a timeout is not checked
        // here.
        waitUntil([&] { return manager.RemoteProfiles().Count() == WindowSenders; }, 5000);
        // 10000 texts per companion with the default 20000.
        const int perWindowSender = windowTexts / WindowSenders;
        const qint64 beforeWindow = ledger.total;
        if (clients.size() == size_t(WindowSenders)) {
            for (int s = 0; s < WindowSenders; ++s) {
                // The same batching as phase (b), 500 texts per posted job, tagged "c0" and "c1".
                for (int from = 0; from < perWindowSender; from += 500) {
                    const int to = qMin(perWindowSender, from + 500);
                    clients[s]->post([s, from, to](RemoteClient::Client* client) {
                        for (int n = from; n < to; ++n)
                            client->sendString(QStringLiteral("Chat String"), QStringLiteral("c%1:%2").arg(s).arg(n));
                    });
                }
            }
            // The send button goes to the last "TorvaneClient" listed; it waits for each receipt.
            int replyErrors = 0;
            // Each reply is typed into the edit field and sent by the button's handler while both
            // companions flood the box; an exception counts as a failed reply and the first three
            // are printed.
            for (int i = 0; i < Replies; ++i) {
                edit.setText(QStringLiteral("reply:%1").arg(i));
                try {
                    control.sendTypedText();
                } catch (const std::exception& e) {
                    if (++replyErrors <= 3)
                        std::fprintf(stderr, "send button: %s\n", e.what());
                }
                // Runs queued events between replies, so the incoming flood is taken while the
                // button is in use.
                QCoreApplication::processEvents();
            }
            fig.errors += replyErrors;
            fig.operations += Replies;
            const qint64 expected = qint64(perWindowSender) * WindowSenders;
            waitUntil([&] { return ledger.total - beforeWindow >= expected; }, 120000);
            // Called before the box is read, followed by 50 ms of event processing.
            control.flushLines();
            waitUntil([] { return false; }, 50);
            // The box holds every text once, in order per sender.
            const QStringList lines = memo.Text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            QList<int> next(WindowSenders, 0);
            qint64 inBox = 0;
            for (const QString& line : lines) {
                // "c1:42" gives s = 1 and n = 42; a line that does not start with 'c' or names a
                // sender outside 0 and 1 is a stray.
                const int s = line.mid(1, line.indexOf(QLatin1Char(':')) - 1).toInt();
                const int n = line.mid(line.indexOf(QLatin1Char(':')) + 1).toInt();
                if (!line.startsWith(QLatin1Char('c')) || s < 0 || s >= WindowSenders) {
                    ++fig.strays;
                    continue;
                }
                // next holds the number each sender owes next and resumes after the number seen,
                // so a gap counts once: 0, 1, 3, 4 counts one text out of order.
                if (n != next[s])
                    ++fig.outOfOrder;
                next[s] = n + 1;
                ++inBox;
            }
            // Only a shortfall counts here; lines beyond the expected count are not counted as
            // lost.
            fig.lost += qMax<qint64>(0, expected - inBox);
            // Replies reached the companion the button picked, in order.
            QStringList replies;
            // The replies of both companions are joined in client order and must read reply:0,
            // reply:1 and so on.
            for (auto& c : clients)
                replies += c->receivedTexts().filter(QStringLiteral("reply:"));
            for (int i = 0; i < replies.size(); ++i) {
                if (replies[i] != QStringLiteral("reply:%1").arg(i))
                    ++fig.outOfOrder;
            }
            // A reply whose send threw is not due: 200 replies with 2 failures and 197 received
            // count 1 as lost.
            fig.lost += qMax(0, Replies - replyErrors - int(replies.size()));
            fig.operations += inBox;
            std::printf(
                "window: %lld texts in the box from %d companions, %lld replies sent by the button (%d failed), "
                "%.1f s\n",
                inBox, WindowSenders, qint64(replies.size()), replyErrors, phase.elapsed() / 1000.0);
        }
        for (auto& c : clients)
            c->post([](RemoteClient::Client* client) { client->bye(); });
        clients.clear();
        if (!leftAll())
            broken << QStringLiteral("window senders still listed after they left");
    }
    // Runs the event loop for a fixed 200 ms with no condition; the final counts are taken only
    // after it.
    waitUntil([] { return false; }, 200); // deferred deletions of the closed connections
    const int fdEnd = openFds();
    const int threadsEnd = threadCount();
    // Phase (a) never reached its warm-up visit, so the start counts serve as the warm-up figures.
    if (fdWarm < 0) {
        fdWarm = fdStart;
        threadsWarm = threadsStart;
        rssWarm = statusKb("VmRSS");
    }

    std::printf("operations %lld, errors reported %lld, texts lost %lld, out of order %lld, duplicated %lld, "
                "strays %lld, warnings logged %d\n",
        fig.operations, fig.errors, fig.lost, fig.outOfOrder, fig.duplicated, fig.strays, g_warnings);
    std::printf("peak RSS %ld kB (after warm-up %ld kB)\n", statusKb("VmHWM"), rssWarm);
    std::printf("file descriptors %d -> %d (after warm-up %d), threads %d -> %d (after warm-up %d), time %.1f s\n",
        fdStart, fdEnd, fdWarm, threadsStart, threadsEnd, threadsWarm, total.elapsed() / 1000.0);

    if (fig.lost)
        broken << QStringLiteral("%1 texts lost").arg(fig.lost);
    if (fig.outOfOrder)
        broken << QStringLiteral("%1 texts out of order").arg(fig.outOfOrder);
    if (fig.duplicated)
        broken << QStringLiteral("%1 texts twice").arg(fig.duplicated);
    if (fig.strays)
        broken << QStringLiteral("%1 texts from nobody who sent them").arg(fig.strays);
    // No slack is allowed: a single descriptor or thread above the warm-up count breaks the run.
    if (fdEnd > fdWarm)
        broken << QStringLiteral("file descriptors grew after warm-up (%1 -> %2)").arg(fdWarm).arg(fdEnd);
    if (threadsEnd > threadsWarm)
        broken << QStringLiteral("threads grew after warm-up (%1 -> %2)").arg(threadsWarm).arg(threadsEnd);
    for (const QString& b : broken)
        std::printf("BROKEN: %s\n", qPrintable(b));
    std::printf("tethering soak: %s\n", broken.isEmpty() ? "passed" : "FAILED");
    return broken.isEmpty() ? 0 : 1;
}
