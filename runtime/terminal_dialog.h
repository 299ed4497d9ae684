// The settings dialog on a terminal.
//
// The plug-in fills the widgets of its dialog, the host runs it, and the
// plug-in reads the widgets back when the user pressed OK. Here the widgets
// are values in a table that starts from the description file (the same
// file a graphical host would draw); running the dialog either shows the
// values, applies NAME=VALUE assignments as if the user had typed them and
// pressed OK, or presses the calibrate button and delivers timer ticks until
// the plug-in enables the button again.
//
// DialogSession is the seam between domehost and whatever dialog object the
// facade hands out: a graphical dialog can take the same session.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "services.h"
#include "x2driver.h"
#include "x2services.h"

namespace qirhost {

struct Widget {
    enum Kind { Other, Check, Int, Double, Button };
    std::string name;
    std::string className;
    Kind kind = Other;
    double minimum = 0.0;
    double maximum = 0.0;
    bool bounded = false;     // minimum and maximum apply
    int decimals = 2;
    double value = 0.0;       // numeric fields
    int checked = 0;          // checkboxes
    bool enabled = true;
    bool hasValue = false;    // a field or checkbox, as opposed to a label or button
};

// Reads the widgets of a Qt Designer description file, in document order,
// with the value, check state, range and decimals it gives them (Qt's own
// defaults where it gives none).
bool readDialogDescription(const std::string& path, std::vector<Widget>& widgets,
                           std::string& error);

// The value of a widget as text ("180.00", "5000", "1").
std::string formatWidgetValue(const Widget& widget);

// Parses text as a new value of widget, the way the widget would accept it
// from a user: checkboxes 0 or 1, whole numbers for integer fields, finite
// numbers for the others, within the field's range. False with a message
// otherwise.
bool parseWidgetValue(const Widget& widget, const std::string& text, double& value,
                      std::string& error);

// What a run of the dialog is asked to do, and what came of it.
struct DialogSession {
    enum Mode { Show, Apply, Calibrate };
    Mode mode = Show;
    std::vector<std::pair<std::string, std::string>> assignments;  // Apply
    std::string folder;          // where the description file lies
    int timerMs = 500;           // period of the dialog's timer ticks (Calibrate)
    double timeoutSeconds = 300; // longest calibration wait
    const volatile std::sig_atomic_t* interrupted = nullptr;   // set by a signal handler
    const std::atomic<bool>* cancelled = nullptr;              // set by another thread
    std::function<void(double elapsedSeconds)> onTick;

    bool stopAsked() const
    {
        return (interrupted && *interrupted) || (cancelled && cancelled->load());
    }

    // Outcome.
    bool loaded = false;
    bool ran = false;
    bool accepted = false;       // closed with OK
    bool calibrationStarted = false;
    bool calibrationEnded = false;
    bool timedOut = false;
    bool wasInterrupted = false;
    std::string error;                                         // an assignment refused
    std::vector<std::pair<std::string, std::string>> values;   // NAME=VALUE as shown / applied
    std::vector<std::pair<std::string, std::string>> messages; // message boxes: title, text
};

// The widget table the plug-in talks to.
class TerminalExchange : public X2GUIExchangeInterface {
public:
    void reset(const std::vector<Widget>& widgets);

    void setEnabled(const char* widget, const bool& enabled) override;
    void setChecked(const char* widget, const int& state) override;
    int isChecked(const char* widget) override;
    void messageBox(const char* title, const char* text) override;
    int setPropertyInt(const char* widget, const char* property, const int& value) override;
    int propertyInt(const char* widget, const char* property, int& value) override;
    int setPropertyDouble(const char* widget, const char* property,
                          const double& value) override;
    int propertyDouble(const char* widget, const char* property, double& value) override;

    Widget* find(const std::string& name);
    // Stores a number as the field holds it: rounded to its decimals and
    // kept inside its range.
    void store(Widget& w, double value);
    // Value widgets: those of the description file in its order, then any
    // the plug-in filled that the file does not name.
    std::vector<const Widget*> valueWidgets() const;
    std::vector<std::pair<std::string, std::string>> messages;

private:
    Widget& widgetFor(const char* name, Widget::Kind kind);

    std::vector<Widget> m_widgets;
};

class TerminalDialog : public X2GUIInterface {
public:
    TerminalDialog(X2GUIEventInterface* eventSink, DialogSession& session);

    int loadUserInterface(const char* fileName, const int& deviceType,
                          const int& instanceIndex) override;
    X2GUIExchangeInterface* X2DX() override { return m_loaded ? &m_exchange : nullptr; }
    int exec(bool& pressedOK) override;

private:
    void apply(bool& pressedOK);
    void calibrate();
    void snapshot();

    X2GUIEventInterface* m_sink;
    DialogSession& m_session;
    TerminalExchange m_exchange;
    bool m_loaded = false;
};

// A factory for the facade that hands out terminal dialogs for session.
DialogFactory terminalDialogFactory(DialogSession& session);

}  // namespace qirhost
