// The library's error box: the one part of it that needs the window toolkit, so
// it lives in its own library (sarnavel_wclui) and the rest links Qt Core and
// D-Bus only.
#include "MessageBoxes.h"
#include "wclBluetooth.h"

bool wclShowError(int Code)
{
    if (Code == WCL_E_SUCCESS)
        return false;
    vcl::MessageBoxes::error(wclGetErrorMessage(Code));
    return true;
}
