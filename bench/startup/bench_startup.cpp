// Start-up benchmark: process start -> main window shown (update wizard closed at
// once), and the resident memory of the idle window. Runs the start-up in fresh
// child processes and prints median/min/max.
//
//   bench_startup [runs]      (QT_QPA_PLATFORM=offscreen by default)
#include "TfmVelkor.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {
// Reads CLOCK_MONOTONIC, which every process on the machine shares, so a time taken in the child
// can be subtracted from one taken in the parent.
double monotonicMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Parses the VmRSS line, given in kB, into MB: "VmRSS:   51200 kB" gives 51200 / 1024 = 50.0.
// Returns -1 when the file can't be opened or has no such line.
double rssMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

int child(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The wizard is the first modal dialog: close it as soon as it is up.
    QTimer closer;
    // The timer starts before the window exists, so it also fires inside any nested event loop
    // that startUp runs, closing whichever modal widget is active.
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* w = QApplication::activeModalWidget())
            w->close();
    });
    closer.start(1);
    TfmVelkor window;
    window.startUp();
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    const double shownAt = monotonicMs();
    // Stopping the closer keeps it from firing during the idle second, where it could close a
    // later modal widget.
    closer.stop();
    QTest::qWait(1000); // idle
    // Two space-separated fields, absolute shown time and RSS; the parent rejects any other shape
    // of stdout.
    std::printf("%.3f %.2f\n", shownAt, rssMb());
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Upper middle: for 10 runs it is index 5 of the sorted values; empty gives 0.
    return v.empty() ? 0 : v[v.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    // Checked before any application object exists, since the child builds its own QApplication.
    if (argc > 1 && QByteArray(argv[1]) == "--child")
        return child(argc, argv);
    QCoreApplication app(argc, argv);
    // A non-numeric argument makes atoi return 0, which max raises to 1.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    std::vector<double> startMs, rss;
    for (int i = 0; i < runs; ++i) {
        QProcess p;
        p.setProcessEnvironment(env);
        // t0 is taken before the process is started, so the figure includes process creation. For
        // example, t0 1000.0 and shownAt 1350.5 give 350.5 ms.
        const double t0 = monotonicMs();
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
        if (!p.waitForFinished(30000)) {
            std::fprintf(stderr, "run %d did not finish\n", i);
            return 1;
        }
        const QList<QByteArray> out = p.readAllStandardOutput().trimmed().split(' ');
        if (out.size() != 2) {
            std::fprintf(stderr, "run %d: unexpected output\n", i);
            return 1;
        }
        startMs.push_back(out[0].toDouble() - t0);
        rss.push_back(out[1].toDouble());
    }
    std::printf("startup: process start -> main window shown: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n",
        median(startMs), *std::min_element(startMs.begin(), startMs.end()),
        *std::max_element(startMs.begin(), startMs.end()), runs);
    std::printf("startup: idle resident memory: median %.1f MB\n", median(rss));
    return 0;
}
