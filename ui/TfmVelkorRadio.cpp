// Local radio control: the window's handlers for the radio list and the two switches.
#include "TfmVelkor.h"

#include "Application.h"
#include "RadioControl.h"
#include "wclBluetooth.h"

void TfmVelkor::setupRadio()
{
    m_radio = new RadioControl({wclBluetoothDiscovery, lvRadios, Slider1, Slider2}, this);
    // The sliders raise OnStateChanged only for the user's changes.
    connect(Slider1, &TAdvSmoothSlider::OnStateChanged, m_radio,
        [this](QObject* Sender, TAdvSmoothSliderState State, double Value) {
            vcl::Application::guard([&] { Slider1StateChanged(Sender, State, Value); });
        });
    connect(Slider2, &TAdvSmoothSlider::OnStateChanged, m_radio,
        [this](QObject* Sender, TAdvSmoothSliderState State, double Value) {
            vcl::Application::guard([&] { Slider2StateChanged(Sender, State, Value); });
        });
}

void TfmVelkor::EnumBLDevice()
{
    m_radio->fillRadioList();
}

void TfmVelkor::Slider1StateChanged(QObject*, TAdvSmoothSliderState State, double)
{
    m_radio->applyDiscoverableSwitch(State);
}

void TfmVelkor::Slider2StateChanged(QObject*, TAdvSmoothSliderState State, double)
{
    m_radio->applyConnectableSwitch(State);
}
