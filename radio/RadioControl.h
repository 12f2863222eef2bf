#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "TAdvSmoothSlider.h"

class TListView;
class TwclBluetoothDiscovery;
class TwclBluetoothRadio;

// Local radio control: the working radio, the radio list and the discoverable /
// connectable switches. Holds guarded pointers to the window's components, which
// the window owns.
class RadioControl : public QObject {
    Q_OBJECT
public:
    struct Components {
        TwclBluetoothDiscovery* discovery = nullptr;
        TListView* radios = nullptr; // lvRadios
        TAdvSmoothSlider* discoverable = nullptr; // Slider1
        TAdvSmoothSlider* connectable = nullptr; // Slider2
    };

    explicit RadioControl(const Components& components, QObject* parent = nullptr);

    // A fresh copy of the first enumerated radio, or nullptr after the boxes.
    std::unique_ptr<TwclBluetoothRadio> GetSelectedRadio();
    // One row per enumerated radio, each read in full, with the switches set to
    // what the radio holds (without writing to it).
    void fillRadioList();
    // Empties the radio list.
    void ClearRadios();
    // Reads the working radio into the selected row.
    void RefreshRadio();
    // Reads a flag of the working radio (a failure is shown; false then) and refreshes the row.
    bool getConnectable();
    bool getDiscoverable();
    // Writes a flag of the working radio (a refusal is shown) and refreshes the row.
    void SetConnectable(bool on);
    void SetDiscoverable(bool on);
    // The user moved a switch: On and Off are written to the radio, other states not.
    void applyDiscoverableSwitch(TAdvSmoothSliderState state);
    void applyConnectableSwitch(TAdvSmoothSliderState state);

private:
    enum class FlagKind { Discoverable, Connectable };
    bool readFlag(FlagKind which);
    void writeFlag(FlagKind which, bool value);

    QPointer<TwclBluetoothDiscovery> m_discovery;
    QPointer<TListView> m_radios;
    QPointer<TAdvSmoothSlider> m_discoverable;
    QPointer<TAdvSmoothSlider> m_connectable;
};
