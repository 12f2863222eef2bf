// Remote devices: the window's handlers for discovery, the device list, pairing.
#include "TfmVelkor.h"

#include "Application.h"
#include "DeviceControl.h"
#include "TAeroSpeedButton.h"
#include "wclBluetooth.h"

void TfmVelkor::setupDevices()
{
    // createComponents calls setupRadio before this, so m_radio already exists when it is handed
    // to the device controller alongside the discovery component, device list, marquee and status
    // bar.
    m_devices = new DeviceControl({wclBluetoothDiscovery, lvDevices2, Marquee1, StatusBar1}, m_radio, this);
    // The buttons also use the controller as context, so their clicks stop reaching these handlers
    // once the controller is destroyed.
    connect(DiscoverBtn2, &QAbstractButton::clicked, m_devices,
        [this] { vcl::Application::guard([this] { DiscoverBtn2Click(DiscoverBtn2); }); });
    connect(PairBtn, &QAbstractButton::clicked, m_devices,
        [this] { vcl::Application::guard([this] { PairBtnClick(PairBtn); }); });
    connect(UnPairBtn, &QAbstractButton::clicked, m_devices,
        [this] { vcl::Application::guard([this] { UnPairBtnClick(UnPairBtn); }); });
    // The controller is the context: an event still queued when the window goes is dropped.
    connect(wclBluetoothDiscovery, &TwclBluetoothDiscovery::OnDiscoveryStarted, m_devices,
        [this](QObject* Sender, TwclBluetoothRadio* Radio) {
            vcl::Application::guard([&] { wclBluetoothDiscoveryDiscoveryStarted(Sender, Radio); });
        });
    connect(wclBluetoothDiscovery, &TwclBluetoothDiscovery::OnDiscoveryComplete, m_devices,
        [this](QObject* Sender, TwclBluetoothRadio* Radio, TwclBluetoothDevices* Devices) {
            vcl::Application::guard([&] { wclBluetoothDiscoveryDiscoveryComplete(Sender, Radio, Devices); });
        });
}

void TfmVelkor::DiscoverBtn2Click(QObject*)
{
    m_devices->startSearch();
}

// The sender and the radio are ignored; searchStarted takes no arguments.
void TfmVelkor::wclBluetoothDiscoveryDiscoveryStarted(QObject*, TwclBluetoothRadio*)
{
    m_devices->searchStarted();
}

// Only the device collection is passed on; the sender and the radio are dropped.
void TfmVelkor::wclBluetoothDiscoveryDiscoveryComplete(QObject*, TwclBluetoothRadio*, TwclBluetoothDevices* Devices)
{
    m_devices->searchCompleted(Devices);
}

void TfmVelkor::PairBtnClick(QObject*)
{
    m_devices->pairSelected();
}

void TfmVelkor::UnPairBtnClick(QObject*)
{
    // Goes through UnPair, so the button and any other caller of UnPair share one path to the
    // controller's unpairSelected.
    UnPair();
}

void TfmVelkor::UnPair()
{
    m_devices->unpairSelected();
}
