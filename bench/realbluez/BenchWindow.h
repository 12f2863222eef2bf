#pragma once
// The window of the real-stack benchmarks, against the VM's bluetoothd.
#include "Tethering.h"
#include "TfmVelkor.h"
#include "wclBluetooth.h"

#include <QElapsedTimer>
#include <QTest>
#include <memory>

// The window with its Bluetooth library loaded, once its tethering server is
// ready (at most 20 s; the bench's own waits tell when it never got there).
inline std::unique_ptr<TfmVelkor> readyWindow()
{
    auto w = std::make_unique<TfmVelkor>();
    w->wclAPI->Load();
    QElapsedTimer wait;
    wait.start();
    while (!w->TManager1->isBluetoothReady() && wait.elapsed() < 20000)
        QTest::qWait(50);
    return w;
}
