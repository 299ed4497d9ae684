// The settings dialog in a real window, drawn with Qt from the plug-in's
// description file, the way the observatory application draws it.
//
// Loading builds the widgets with QUiLoader. The exchange maps the
// plug-in's widget calls (enable, check state, the "value" properties, the
// message box) onto those widgets. Running shows the dialog modally with its
// own event loop and, while it is open, delivers to the plug-in's uiEvent:
// - "on_<name>_clicked" for every click of a named push button;
// - "on_timer" every kQtDialogTimerMs milliseconds.
// "pushButtonOK" closes the dialog with OK after its event. "pushButtonCancel",
// the Escape key and closing the window deliver "on_pushButtonCancel_clicked"
// and then close it without OK. Everything runs on the thread that called
// exec (the GUI thread), so the plug-in's event handling runs inside the
// dialog run, under the I/O mutex the plug-in holds for it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services.h"
#include "terminal_dialog.h"
#include "x2services.h"

class QApplication;
class QDialog;
class QVariant;
class QWidget;

namespace qirhost {

// Period of the dialog's "on_timer" ticks.
constexpr int kQtDialogTimerMs = 250;

// The Qt application the dialogs need: one per process, made by start and
// kept until the object is destroyed.
class QtApplication {
public:
    QtApplication();
    ~QtApplication();
    QtApplication(const QtApplication&) = delete;
    QtApplication& operator=(const QtApplication&) = delete;

    // False with a message when there is nothing to show a window on (no
    // DISPLAY or WAYLAND_DISPLAY, and no QT_QPA_PLATFORM chosen).
    bool start(std::string& error);

private:
    std::unique_ptr<QApplication> m_app;
};

// The widgets of a loaded dialog, as the plug-in sees them.
class QtExchange : public X2GUIExchangeInterface {
public:
    void attach(QWidget* top) { m_top = top; }

    void setEnabled(const char* widget, const bool& enabled) override;
    void setChecked(const char* widget, const int& state) override;
    int isChecked(const char* widget) override;
    // Shows the text in a message box over the dialog (and keeps it).
    void messageBox(const char* title, const char* text) override;
    // 0, else kSerialErrorBase + ENOENT for a widget the dialog does not
    // have, kSerialErrorBase + EINVAL for a property it does not have or
    // refuses.
    int setPropertyInt(const char* widget, const char* property, const int& value) override;
    int propertyInt(const char* widget, const char* property, int& value) override;
    int setPropertyDouble(const char* widget, const char* property,
                          const double& value) override;
    int propertyDouble(const char* widget, const char* property, double& value) override;

    std::vector<std::pair<std::string, std::string>> messages;  // title, text
    bool showMessages = true;

private:
    QWidget* find(const char* name) const;
    int setPropertyValue(const char* widget, const char* property, const QVariant& value);
    int propertyValue(const char* widget, const char* property, QVariant& value) const;

    QWidget* m_top = nullptr;
};

class QtDialog : public X2GUIInterface {
public:
    // The session gives the folder of the description file and receives the
    // outcome (loaded, ran, accepted, the values on OK, the messages).
    QtDialog(X2GUIEventInterface* eventSink, DialogSession& session);
    ~QtDialog() override;
    QtDialog(const QtDialog&) = delete;
    QtDialog& operator=(const QtDialog&) = delete;

    // Needs a QApplication. 0, else kSerialErrorBase + errno (the file
    // cannot be read) or kSerialErrorBase + EINVAL (not a dialog
    // description, or no QApplication), with the reason in the session.
    int loadUserInterface(const char* fileName, const int& deviceType,
                          const int& instanceIndex) override;
    X2GUIExchangeInterface* X2DX() override { return m_window ? &m_exchange : nullptr; }
    int exec(bool& pressedOK) override;

    // The dialog's window once loaded, for whoever drives it.
    QDialog* window() const { return m_window; }

private:
    class Filter;

    void deliver(const char* event);
    void clicked(const std::string& button);
    void cancel();
    void tick();
    void snapshot();

    X2GUIEventInterface* m_sink;
    DialogSession& m_session;
    QtExchange m_exchange;
    QDialog* m_window = nullptr;
    std::unique_ptr<Filter> m_filter;
    bool m_delivering = false;   // inside uiEvent
    bool m_closing = false;      // the run is ending
};

// A factory for the facade that hands out Qt dialogs for session.
DialogFactory qtDialogFactory(DialogSession& session);

}  // namespace qirhost
