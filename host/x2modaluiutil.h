// Obtains a modal dialog object from the host and releases it again.
#pragma once

#include "x2driver.h"
#include "x2ids.h"

// Borrows the host's facade to make one modal dialog on demand. The constructor fetches the
// driver's event sink, the first X2UI() call creates the dialog with it, and the destructor
// releases it, so the facade must outlive this object.
class X2ModalUIUtil {
public:
    X2ModalUIUtil(DriverRootInterface* caller, TheSkyXFacadeForDriversInterface* theSkyX)
        : m_theSkyX(theSkyX), m_ui(nullptr), m_eventSink(nullptr)
    {
        if (caller) {
            void* answer = nullptr;
            caller->queryAbstraction(X2_ID_GUI_EVENT, &answer);
            // The void* carries no type: the caller must have stored an X2GUIEventInterface* in
            // it, not its own this pointer.
            m_eventSink = static_cast<X2GUIEventInterface*>(answer);
        }
    }

    ~X2ModalUIUtil()
    {
        if (m_theSkyX && m_ui) {
            const int code = TheSkyXFacadeForDriversInterface::DIALOG_RELEASE;
            m_theSkyX->doDialogRequest(code, nullptr, &m_ui);
        }
    }

    // A copy would release the same dialog twice.
    X2ModalUIUtil(const X2ModalUIUtil&) = delete;
    X2ModalUIUtil& operator=(const X2ModalUIUtil&) = delete;

    X2GUIInterface* X2UI()
    {
        if (m_ui)
            return m_ui;
        if (!m_theSkyX)
            return nullptr;
        const int code = TheSkyXFacadeForDriversInterface::DIALOG_CREATE_MODAL;
        if (m_theSkyX->doDialogRequest(code, m_eventSink, &m_ui) != 0)
            return nullptr;
        return m_ui;
    }

private:
    TheSkyXFacadeForDriversInterface* m_theSkyX;
    X2GUIInterface* m_ui;
    X2GUIEventInterface* m_eventSink;
};
