#pragma once
// The window's tethering side without the rest of the window, for the benchmarks
// over the socket-pair transport: manager, server profile, Memo1/Edit1/SaveDialog1
// and the window's handler.
#include "Application.h"
#include "BenchSupport.h"
#include "Controls.h"
#include "SocketPairTransport.h"
#include "Tethering.h"
#include "TetheringControl.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextDocument>
#include <memory>
#include <vector>

struct TetheringRig {
    TTetheringManager manager;
    std::shared_ptr<SocketPairTransport> pairs = std::make_shared<SocketPairTransport>();
    TTetheringAppProfile profile;
    TMemo memo;
    TEdit edit;
    TSaveDialog dialog;
    TetheringControl control {{&manager, &profile, &memo, &edit, &dialog, &memo}};
    bool intoMemo = true; // false: the framework alone, up to the handler
    qint64 received = 0;
    qint64 bytes = 0; // text characters that reached the handler with intoMemo false
    std::vector<qint64> doneAtNs; // per text, when its line was in the box (or the handler returned)

    explicit TetheringRig(const TTetheringTimings& timings = {}, const TTetheringLimits& limits = {})
        : manager(timings, limits)
    {
        manager.Text = QStringLiteral("TManager1");
        manager.AllowedAdapters = QStringLiteral("SocketPair");
        manager.Transports.append(pairs);
        profile.Text = QStringLiteral("Quenlith Server");
        profile.Group = QStringLiteral("quillmarsh");
        memo.resize(248, 157);
        memo.show();
        QObject::connect(
            &profile, &TTetheringAppProfile::OnResourceReceived, &control, [this](QObject*, const TRemoteResource& r) {
                if (intoMemo) {
                    vcl::Application::guard([&] { control.receiveResource(r); });
                } else {
                    bytes += r.Value.AsString().size();
                    doneAtNs.push_back(bench::nowNs());
                    ++received;
                }
            });
        // A line counts once it is in the box.
        QObject::connect(memo.document(), &QTextDocument::blockCountChanged, &memo, [this](int blocks) {
            const qint64 t = bench::nowNs();
            while (intoMemo && received < blocks) {
                doneAtNs.push_back(t);
                ++received;
            }
        });
        profile.SetManager(&manager);
    }

    // A line peer (a phone's serial terminal) on a socket pair: its end, or -1
    // when the manager did not take it within 5 s.
    int linePeer()
    {
        const int fd = pairs->connectLines();
        QElapsedTimer t;
        t.start();
        while (manager.RemoteProfiles().Count() == 0 && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return manager.RemoteProfiles().Count() > 0 ? fd : -1;
    }

    // Runs the event loop until `count` texts are in. The times come from
    // doneAtNs, not from here.
    bool waitFor(qint64 count, int timeoutMs)
    {
        return bench::waitUntil([&] { return received >= count; }, timeoutMs);
    }
};
