#pragma once

#include <QWidget>
#include <memory>

#include "TAdvSmoothSlider.h"

class TAdvPanel;
class TAdvOfficeStatusBar;
class TAdvSmoothWin8Marquee;
class TAeroSpeedButton;
class TGradientLabel;
class TListView;
class TMemo;
class TEdit;
class TSaveDialog;
class TExeInfo;
class TwclAPI;
class TwclBluetoothDiscovery;
class TwclBluetoothRadio;
class TwclBluetoothDevices;
class TTetheringManager;
class TTetheringAppProfile;
class TRemoteResource;
class TWebUpdate;
class TWebUpdateWizard;
class RadioControl;
class DeviceControl;
class TetheringControl;

namespace Ui {
class TfmVelkor;
}

// The program's one window. Its components come from the stored layout
// (TfmVelkor.ui) plus the non-visual ones made in the constructor; each
// subsystem's handlers are implemented in their own source file and delegate
// to the subsystem's folder (radio/, devices/, tethering/, update/). The named
// operations nothing but a subsystem calls (GetSelectedRadio, RefreshRadio,
// RefreshDevice, GetSelectedDevice, ...) are the subsystem controllers' own.
class TfmVelkor : public QWidget {
    Q_OBJECT
public:
    // Loads the layout and makes the components; the tethering server starts here.
    explicit TfmVelkor(QWidget* parent = nullptr);
    ~TfmVelkor() override;

    // The rest of the start-up, once, before the window is shown: FormCreate (the
    // Bluetooth library, the title, the modal update wizard). An error escaping it
    // is shown and the start-up goes on.
    void startUp();

    // --- Components, in declaration order ---------------------------------------
    TAdvPanel* AdvPanel1 = nullptr;
    TAdvOfficeStatusBar* StatusBar1 = nullptr;
    TAdvSmoothWin8Marquee* Marquee1 = nullptr;
    TwclAPI* wclAPI = nullptr;
    TwclBluetoothDiscovery* wclBluetoothDiscovery = nullptr;
    TAeroSpeedButton* DiscoverBtn2 = nullptr;
    TAeroSpeedButton* PairBtn = nullptr;
    TAeroSpeedButton* UnPairBtn = nullptr;
    TAdvPanel* AdvPanel2 = nullptr;
    TGradientLabel* GradientLabel2 = nullptr;
    TGradientLabel* GradientLabel4 = nullptr;
    TAdvSmoothSlider* Slider1 = nullptr;
    TAdvSmoothSlider* Slider2 = nullptr;
    TListView* lvRadios = nullptr;
    TListView* lvDevices2 = nullptr;
    TAdvPanel* AdvPanel3 = nullptr;
    TAeroSpeedButton* QuitBtn = nullptr;
    TAdvPanel* AdvPanel4 = nullptr;
    TTetheringManager* TManager1 = nullptr;
    TTetheringAppProfile* TAppProfile1 = nullptr;
    TMemo* Memo1 = nullptr;
    TGradientLabel* GradientLabel1 = nullptr;
    TSaveDialog* SaveDialog1 = nullptr;
    TAeroSpeedButton* AeroSpeedButton1 = nullptr;
    TEdit* Edit1 = nullptr;
    TGradientLabel* GradientLabel3 = nullptr;
    TAeroSpeedButton* sendtextbtn = nullptr;
    TWebUpdate* WebUpdate1 = nullptr;
    TWebUpdateWizard* WebUpdateWizard1 = nullptr;
    TExeInfo* ExeInfo1 = nullptr;

    // --- Application shell (TfmVelkor.cpp) -------------------------------------
    void FormCreate(QObject* Sender);
    void FormShow(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void QuitBtnClick(QObject* Sender);
    // True when an update restart ends the program (the updater starts after shutdown).
    bool EndRequested() const { return m_endRequested; }

    // --- Local radio control (TfmVelkorRadio.cpp) -------------------------------
    void EnumBLDevice();
    void Slider1StateChanged(QObject* Sender, TAdvSmoothSliderState State, double Value);
    void Slider2StateChanged(QObject* Sender, TAdvSmoothSliderState State, double Value);

    // --- Remote devices (TfmVelkorDevices.cpp) ----------------------------------
    void DiscoverBtn2Click(QObject* Sender);
    void wclBluetoothDiscoveryDiscoveryStarted(QObject* Sender, TwclBluetoothRadio* Radio);
    void wclBluetoothDiscoveryDiscoveryComplete(
        QObject* Sender, TwclBluetoothRadio* Radio, TwclBluetoothDevices* Devices);
    void PairBtnClick(QObject* Sender);
    void UnPairBtnClick(QObject* Sender);
    void UnPair();

    // --- Tethering text exchange (TfmVelkorTethering.cpp) -----------------------
    void TAppProfile1ResourceReceived(QObject* Sender, const TRemoteResource& Resource);
    void sendtextbtnClick(QObject* Sender);
    void AeroSpeedButton1Click(QObject* Sender);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void createComponents();
    void bindEvents();
    // Each subsystem's source file makes its controller and binds its events.
    void setupRadio();
    void setupDevices();
    void setupTethering();
    void setupUpdate();

    std::unique_ptr<Ui::TfmVelkor> m_ui;
    // Subsystem controllers: QObject children of the window, made by setupX().
    RadioControl* m_radio = nullptr;
    DeviceControl* m_devices = nullptr;
    TetheringControl* m_tethering = nullptr;
    bool m_shown = false;
    bool m_endRequested = false;
};

// The program-wide reference to the one window.
extern TfmVelkor* fmVelkor;
