#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QTreeWidgetItem;
class RadioControl;
class TAdvOfficeStatusBar;
class TAdvSmoothWin8Marquee;
class TListView;
class TwclBluetoothDevice;
class TwclBluetoothRadio;
class TwclBluetoothDevices;
class TwclBluetoothDiscovery;

// Remote devices: the device search, the device list, pairing and unpairing.
// Holds guarded pointers to the window's components, which the window owns.
class DeviceControl : public QObject {
    Q_OBJECT
public:
    struct Components {
        TwclBluetoothDiscovery* discovery = nullptr;
        TListView* devices = nullptr; // lvDevices2
        TAdvSmoothWin8Marquee* indicator = nullptr; // Marquee1
        TAdvOfficeStatusBar* statusBar = nullptr; // StatusBar1, panel 0
    };

    // The search length asked of the stack, in inquiry units of 1.28 s.
    static constexpr quint8 SearchTimeout = 15;
    static inline const QString SearchingText = QStringLiteral("検出中.....");

    DeviceControl(const Components& components, RadioControl* radio, QObject* parent = nullptr);

    // Asks the stack for a search with the working radio; a refusal is shown.
    void startSearch();
    // A search began: the list is emptied for its results.
    void searchStarted();
    // A search ended: one row per found device (nullptr: the search failed).
    void searchCompleted(TwclBluetoothDevices* found);
    // Reads the selected row's device into its cells.
    void RefreshDevice();
    // A new device for the selected row's caption, or nullptr after "Select device".
    // Throws EwclError when the caption is not an address text.
    std::unique_ptr<TwclBluetoothDevice> GetSelectedDevice();
    void pairSelected();
    void unpairSelected();
    // Confirms every numeric comparison. Touches nothing but Confirm: it may run on
    // a thread of the Bluetooth stack, and outlives nothing.
    static void DeviceNumericComparison(QObject* Sender, quint32 Num, bool& Confirm);

    // Whether the search indicator goes on after the stack answered a search request
    // with requestCode. It claims a running search whose completion turns it off
    // again, so only one of ours may light it: ownSearchPending, and the request
    // accepted (WCL_E_SUCCESS) or refused because a search is already running
    // (WCL_E_DISCOVERING_ACTIVE).
    static bool searchIndicatorOn(int requestCode, bool ownSearchPending);

private:
    // The working radio and the selected device for one operation, asked for in
    // this order and released in reverse; device is null when either is missing.
    struct Selection {
        std::unique_ptr<TwclBluetoothRadio> radio;
        std::unique_ptr<TwclBluetoothDevice> device;
    };
    Selection select();
    void showIndicator(bool on);
    QTreeWidgetItem* selectedRow() const;

    QPointer<TwclBluetoothDiscovery> m_discovery;
    QPointer<TListView> m_devices;
    QPointer<TAdvSmoothWin8Marquee> m_indicator;
    QPointer<TAdvOfficeStatusBar> m_statusBar;
    QPointer<RadioControl> m_radio;
    bool m_searchPending = false; // from an accepted request until its completion is handled
    quint64 m_completions = 0;
};
