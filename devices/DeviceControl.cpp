#include "DeviceControl.h"

#include "Controls.h"
#include "DeviceCells.h"
#include "MessageBoxes.h"
#include "RadioCells.h"
#include "RadioControl.h"
#include "TAdvOfficeStatusBar.h"
#include "TAdvSmoothWin8Marquee.h"
#include "wclBluetooth.h"

#include <QLoggingCategory>
#include <QTreeWidgetItem>

// Debug output only on request (QT_LOGGING_RULES): the program reports to the user through boxes.
Q_LOGGING_CATEGORY(lcDevices, "sarnavel.devices", QtInfoMsg)

namespace {
// Sub-items of a device row.
constexpr int ClassCell = 0;
constexpr int NameCell = 1;
constexpr int PairedCell = 2;
} // namespace

DeviceControl::DeviceControl(const Components& components, RadioControl* radio, QObject* parent)
    : QObject(parent)
    , m_discovery(components.discovery)
    , m_devices(components.devices)
    , m_indicator(components.indicator)
    , m_statusBar(components.statusBar)
    , m_radio(radio)
{
}

void DeviceControl::showIndicator(bool on)
{
    if (m_indicator)
        m_indicator->setVisible(on);
    if (m_statusBar && m_statusBar->PanelCount() > 0)
        m_statusBar->SetPanelText(0, on ? SearchingText : QString());
}

QTreeWidgetItem* DeviceControl::selectedRow() const
{
    return m_devices ? m_devices->Selected() : nullptr;
}

bool DeviceControl::searchIndicatorOn(int requestCode, bool ownSearchPending)
{
    return ownSearchPending && (requestCode == WCL_E_SUCCESS || requestCode == WCL_E_DISCOVERING_ACTIVE);
}

void DeviceControl::startSearch()
{
    if (!m_radio || !m_discovery)
        return;
    const std::unique_ptr<TwclBluetoothRadio> radio = m_radio->GetSelectedRadio();
    if (!radio)
        return;
    const quint64 completionsBefore = m_completions;
    const int code = m_discovery->Discovery(radio.get(), SearchTimeout, false);
    qCDebug(lcDevices) << "search request" << code;
    // A completion may already have been handled inside Discovery; then nothing is pending.
    if (code == 0 && m_completions == completionsBefore)
        m_searchPending = true;
    wclShowError(code);
    if (searchIndicatorOn(code, m_searchPending))
        showIndicator(true);
}

void DeviceControl::searchStarted()
{
    if (m_devices)
        m_devices->Clear();
}

void DeviceControl::searchCompleted(TwclBluetoothDevices* found)
{
    m_searchPending = false;
    ++m_completions;
    qCDebug(lcDevices) << "search complete" << (found ? found->Count() : -1);
    if (!found) {
        // The box comes first; the indicator stays on until the user has closed it.
        vcl::MessageBoxes::error(QStringLiteral("Discovery complete with error"));
        showIndicator(false);
        return;
    }
    if (found->Count() == 0) {
        vcl::MessageBoxes::information(QStringLiteral("Nothing found"));
        showIndicator(false);
        return;
    }
    for (int i = 0; i < found->Count(); ++i) {
        if (!m_devices)
            return;
        QTreeWidgetItem* row = m_devices->AddRow(found->Items(i)->Address());
        for (int cell : {ClassCell, NameCell, PairedCell})
            TListView::SetSubItem(row, cell, QString());
        m_devices->SetSelected(row);
        RefreshDevice();
        showIndicator(false);
    }
}

void DeviceControl::RefreshDevice()
{
    const Selection s = select();
    if (!s.device)
        return;

    // Each cell goes to the row selected at the moment it is written.
    quint32 cod = 0;
    int code = s.device->GetClassOfDevice(s.radio.get(), cod);
    TListView::SetSubItem(selectedRow(), ClassCell, cells::classOfDevice(code, cod));

    QString name;
    code = s.device->GetName(s.radio.get(), name);
    TListView::SetSubItem(selectedRow(), NameCell, cells::text(code, name));

    bool paired = false;
    code = s.device->GetPaired(s.radio.get(), paired);
    TListView::SetSubItem(selectedRow(), PairedCell, cells::paired(code, paired));
}

DeviceControl::Selection DeviceControl::select()
{
    Selection s;
    if (!m_radio)
        return s;
    s.radio = m_radio->GetSelectedRadio();
    if (s.radio)
        s.device = GetSelectedDevice();
    return s;
}

std::unique_ptr<TwclBluetoothDevice> DeviceControl::GetSelectedDevice()
{
    QTreeWidgetItem* row = selectedRow();
    if (!row) {
        vcl::MessageBoxes::warning(QStringLiteral("Select device"));
        return nullptr;
    }
    auto device = std::make_unique<TwclBluetoothDevice>();
    // Refuses anything but an address text (the caption may have been edited) by throwing.
    device->SetAddress(TListView::Caption(row));
    return device;
}

void DeviceControl::pairSelected()
{
    const Selection s = select();
    if (!s.device)
        return;
    s.device->OnNumericComparison = &DeviceControl::DeviceNumericComparison;
    // The window waits for the pairing (the library bounds it); the handler above
    // answers from the library's own thread meanwhile.
    wclShowError(s.device->Pair(s.radio.get()));
}

void DeviceControl::unpairSelected()
{
    const Selection s = select();
    if (!s.device)
        return;
    wclShowError(s.device->Unpair(s.radio.get()));
}

void DeviceControl::DeviceNumericComparison(QObject*, quint32, bool& Confirm)
{
    Confirm = true;
}
