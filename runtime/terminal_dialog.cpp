/*
 * Runs the plug-in's dialog without a window. loadUserInterface reads the widgets from an XML
 * description into a TerminalExchange, the table the plug-in reads and writes as if it were the
 * real dialog; exec, which refuses to run before a successful load, then plays the user's part in
 * one of three modes: show the values, apply assignments, or run the calibration. Results,
 * messages and error texts go into the DialogSession shared with the host, so the return codes
 * tell only part of the outcome.
 */
#include "terminal_dialog.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "dialog_fields.h"

namespace qirhost {

// ---------------------------------------------------------------------------
// Description file

namespace {

std::string trimmed(const std::string& s)
{
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    // All-blank text has to leave here, because substr throws when its start is npos.
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Finds name="value" or name='value' in a tag and returns the value, or an empty string when the
// attribute is absent.
std::string attribute(const std::string& tag, const char* name)
{
    const std::string key = std::string(name) + "=";
    size_t pos = 0;
    while ((pos = tag.find(key, pos)) != std::string::npos) {
        // The key must start the tag or follow white space, so a search for name= does not stop
        // inside an attribute such as classname=.
        const bool start = pos == 0 || tag[pos - 1] == ' ' || tag[pos - 1] == '\t' ||
                           tag[pos - 1] == '\n' || tag[pos - 1] == '\r';
        const size_t q = pos + key.size();
        if (start && q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) {
            const size_t end = tag.find(tag[q], q + 1);
            if (end != std::string::npos)
                return tag.substr(q + 1, end - q - 1);
        }
        pos += key.size();
    }
    return std::string();
}

Widget::Kind kindOf(const std::string& className)
{
    if (className == "QCheckBox" || className == "QRadioButton")
        return Widget::Check;
    if (className == "QSpinBox")
        return Widget::Int;
    if (className == "QDoubleSpinBox")
        return Widget::Double;
    if (className == "QPushButton" || className == "QToolButton")
        return Widget::Button;
    return Widget::Other;
}

// Qt's own defaults for a field the file does not constrain.
void applyDefaults(Widget& w)
{
    w.kind = kindOf(w.className);
    // hasValue decides whether a widget is listed by valueWidgets() and whether apply() accepts an
    // assignment to it.
    w.hasValue = w.kind == Widget::Check || w.kind == Widget::Int || w.kind == Widget::Double;
    if (w.kind == Widget::Int) {
        w.bounded = true;
        w.minimum = 0;
        w.maximum = 99;
        w.decimals = 0;
    } else if (w.kind == Widget::Double) {
        w.bounded = true;
        w.minimum = 0;
        w.maximum = 99.99;
        w.decimals = 2;
    }
}

// type is the name of the element that held the text. A property whose type does not fit, such as
// a bool for "value", is ignored and the default stays.
void applyProperty(Widget& w, const std::string& property, const std::string& type,
                   const std::string& text)
{
    const bool isBool = type == "bool";
    const double number = std::strtod(text.c_str(), nullptr);
    const bool truth = text == "true";
    if (property == "value" && !isBool) {
        w.value = number;
    } else if (property == "checked" && isBool) {
        w.checked = truth ? 1 : 0;
    } else if (property == "enabled" && isBool) {
        w.enabled = truth;
    } else if (property == "minimum" && !isBool) {
        w.minimum = number;
    } else if (property == "maximum" && !isBool) {
        w.maximum = number;
    } else if (property == "decimals" && !isBool && w.kind == Widget::Double) {
        w.decimals = static_cast<int>(number);
        // Held to 0..10 because it becomes a power of ten in store() and a printf precision in
        // formatWidgetValue, where a negative one would count as not given and print six digits.
        if (w.decimals < 0)
            w.decimals = 0;
        if (w.decimals > 10)
            w.decimals = 10;
    }
}

}  // namespace

// A single forward scan from one '<' to the next, with a stack of open elements to tell whose
// property is being read. It is no validating parser: false means only that the file could not be
// opened.
bool readDialogDescription(const std::string& path, std::vector<Widget>& widgets,
                           std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the dialog description " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string xml = buffer.str();

    widgets.clear();
    std::vector<std::string> elements;   // open element names
    // Indices rather than pointers, since widgets may move in memory as it grows.
    std::vector<int> widgetStack;        // indices into widgets
    int propertyWidget = -1;             // widget whose property is open
    std::string propertyName;
    size_t i = 0;
    while ((i = xml.find('<', i)) != std::string::npos) {
        // Comments and CDATA are skipped whole before the search for '>', as they may hold angle
        // brackets of their own. An unterminated one ends the scan.
        if (xml.compare(i, 4, "<!--") == 0) {
            const size_t end = xml.find("-->", i);
            i = end == std::string::npos ? xml.size() : end + 3;
            continue;
        }
        if (xml.compare(i, 9, "<![CDATA[") == 0) {
            const size_t end = xml.find("]]>", i);
            i = end == std::string::npos ? xml.size() : end + 3;
            continue;
        }
        const size_t close = xml.find('>', i);
        if (close == std::string::npos)
            break;
        std::string tag = xml.substr(i + 1, close - i - 1);
        i = close + 1;
        if (tag.empty() || tag[0] == '?' || tag[0] == '!')
            continue;
        if (tag[0] == '/') {
            const std::string name = trimmed(tag.substr(1));
            // Pops up to and including the element being closed, so one left open inside it is
            // closed too: with widget, property, number open, </property> removes number and
            // property. widgetStack shrinks in step with the widget elements.
            while (!elements.empty()) {
                const std::string top = elements.back();
                elements.pop_back();
                if (top == "widget" && !widgetStack.empty())
                    widgetStack.pop_back();
                if (top == "property")
                    propertyWidget = -1;
                if (top == name)
                    break;
            }
            continue;
        }
        // A self-closing tag has no content and is never pushed. Its slash is cut off so that it
        // cannot end up in the element name.
        const bool selfClosing = tag.back() == '/';
        if (selfClosing)
            tag.pop_back();
        const size_t nameEnd = tag.find_first_of(" \t\r\n");
        const std::string name = tag.substr(0, nameEnd);
        const std::string parent = elements.empty() ? std::string() : elements.back();

        if (name == "widget") {
            Widget w;
            w.className = attribute(tag, "class");
            w.name = attribute(tag, "name");
            // Defaults go in first, so that properties found later in the file override them.
            applyDefaults(w);
            widgets.push_back(w);
            if (!selfClosing)
                widgetStack.push_back(static_cast<int>(widgets.size()) - 1);
        } else if (name == "property" && parent == "widget" && !widgetStack.empty()) {
            // Only a property directly inside a widget counts; one whose parent is a layout or an
            // item must not change the enclosing widget.
            if (!selfClosing) {
                propertyWidget = widgetStack.back();
                propertyName = attribute(tag, "name");
            }
        } else if ((name == "number" || name == "double" || name == "bool") && !selfClosing &&
                   parent == "property" && propertyWidget >= 0) {
            // i already stands just behind the '>', so the text runs from there to the next '<'.
            const size_t end = xml.find('<', i);
            const std::string text = trimmed(xml.substr(i, end == std::string::npos ? std::string::npos : end - i));
            applyProperty(widgets[static_cast<size_t>(propertyWidget)], propertyName, name, text);
        }
        if (!selfClosing)
            elements.push_back(name);
    }

    // Nameless widgets cannot be addressed; Qt clamps a value into its range.
    std::vector<Widget> named;
    // Clamping waits until the whole file is read, because properties come in any order: a spin
    // box with value 150 ahead of maximum 360 keeps 150, where clamping at once would cut it to
    // the default 99.
    for (Widget& w : widgets) {
        if (w.name.empty())
            continue;
        // A reversed range collapses onto its minimum: 10 to 5 becomes 10 to 10.
        if (w.bounded && w.maximum < w.minimum)
            w.maximum = w.minimum;
        if (w.bounded)
            w.value = std::fmin(std::fmax(w.value, w.minimum), w.maximum);
        named.push_back(w);
    }
    widgets = std::move(named);
    return true;
}

std::string formatWidgetValue(const Widget& widget)
{
    char text[64];
    switch (widget.kind) {
    case Widget::Check:
        return widget.checked ? "1" : "0";
    case Widget::Int:
        std::snprintf(text, sizeof text, "%.0f", widget.value);
        return text;
    default:
        // Prints the widget's own number of decimals: 12.5 with two decimals gives 12.50.
        std::snprintf(text, sizeof text, "%.*f", widget.decimals, widget.value);
        return text;
    }
}

// parseValueText judges the text by the widget's kind; the range is checked here afterwards. On
// false, error holds a message that can be shown to the user.
bool parseWidgetValue(const Widget& widget, const std::string& text, double& value,
                      std::string& error)
{
    const DialogField::Kind kind = widget.kind == Widget::Check  ? DialogField::Check
                                   : widget.kind == Widget::Int    ? DialogField::Int
                                   : widget.kind == Widget::Double ? DialogField::Double
                                                                   : DialogField::Button;
    if (!parseValueText(widget.name.c_str(), kind, widget.decimals, text, value, error))
        return false;
    if (widget.kind == Widget::Check)
        return true;
    const std::string what = widget.name + "=" + text;
    // The widget keeps an int.
    if (widget.kind == Widget::Int && (value < INT_MIN || value > INT_MAX)) {
        error = what + ": " + widget.name + " takes a whole number";
        return false;
    }
    if (widget.bounded && (value < widget.minimum || value > widget.maximum)) {
        // Copies that carry the limits, so the message prints them with the widget's decimals, as
        // in "between 0.00 and 99.99".
        Widget lo = widget, hi = widget;
        lo.value = widget.minimum;
        hi.value = widget.maximum;
        error = what + ": " + widget.name + " must lie between " + formatWidgetValue(lo) +
                " and " + formatWidgetValue(hi);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Widget table

void TerminalExchange::reset(const std::vector<Widget>& widgets)
{
    m_widgets = widgets;
    messages.clear();
}

// The pointer holds only until widgetFor adds a widget or reset replaces the table, since both can
// move the entries.
Widget* TerminalExchange::find(const std::string& name)
{
    for (Widget& w : m_widgets)
        if (w.name == name)
            return &w;
    return nullptr;
}

Widget& TerminalExchange::widgetFor(const char* name, Widget::Kind kind)
{
    if (Widget* w = find(name ? name : "")) {
        // One the plug-in only enabled so far, and the file does not name.
        if (w->kind == Widget::Other && w->className.empty() && kind != Widget::Other) {
            // For example, setEnabled on an unknown name adds an Other entry; a later setChecked
            // turns it into a Check that then has a value. A widget with a class name from the
            // file keeps its kind.
            w->kind = kind;
            w->hasValue = kind == Widget::Check || kind == Widget::Int || kind == Widget::Double;
            w->decimals = kind == Widget::Double ? 2 : 0;
        }
        return *w;
    }
    // A widget the description does not name: kept, so that what the
    // plug-in writes it can read back.
    Widget w;
    w.name = name ? name : "";
    w.kind = kind;
    w.hasValue = kind == Widget::Check || kind == Widget::Int || kind == Widget::Double;
    w.decimals = kind == Widget::Double ? 2 : 0;
    m_widgets.push_back(w);
    return m_widgets.back();
}

// Keeps a number as the widget would hold it: made finite, rounded, then clamped, in that order,
// so the rounding cannot carry it past a limit.
void TerminalExchange::store(Widget& w, double value)
{
    if (!std::isfinite(value))
        value = 0.0;
    if (w.kind == Widget::Int) {
        value = std::round(value);
    } else if (w.kind == Widget::Double) {
        // With two decimals, 12.346 is scaled to 1234.6, rounded to 1235 and kept as 12.35.
        const double scale = std::pow(10.0, w.decimals);
        value = std::round(value * scale) / scale;
    }
    if (w.bounded)
        value = std::fmin(std::fmax(value, w.minimum), w.maximum);
    w.value = value;
}

void TerminalExchange::setEnabled(const char* widget, const bool& enabled)
{
    // Other leaves the kind of an unknown widget open until a later call shows what it holds.
    widgetFor(widget, Widget::Other).enabled = enabled;
}

void TerminalExchange::setChecked(const char* widget, const int& state)
{
    widgetFor(widget, Widget::Check).checked = state ? 1 : 0;
}

int TerminalExchange::isChecked(const char* widget)
{
    // Reading uses find, so asking for an unknown widget yields 0 and adds nothing to the table.
    const Widget* w = find(widget ? widget : "");
    return w ? w->checked : 0;
}

void TerminalExchange::messageBox(const char* title, const char* text)
{
    // Nothing waits for an answer here; exec hands the collected messages to the session when the
    // mode is done.
    messages.emplace_back(title ? title : "", text ? text : "");
}

int TerminalExchange::setPropertyInt(const char* widget, const char* property, const int& value)
{
    return setPropertyDouble(widget, property, static_cast<double>(value));
}

int TerminalExchange::propertyInt(const char* widget, const char* property, int& value)
{
    double d = 0.0;
    const int err = propertyDouble(widget, property, d);
    // value is left untouched on failure; on success a fractional value is rounded, 12.6 to 13.
    if (!err)
        value = static_cast<int>(std::lround(d));
    return err;
}

int TerminalExchange::setPropertyDouble(const char* widget, const char* property,
                                        const double& value)
{
    if (!property || std::strcmp(property, "value") != 0)
        return 1;
    // An unknown name enters as a Double, also when the call came through setPropertyInt. A widget
    // known as a check box or button is refused with 1.
    Widget& w = widgetFor(widget, Widget::Double);
    if (w.kind != Widget::Int && w.kind != Widget::Double)
        return 1;
    store(w, value);
    return 0;
}

int TerminalExchange::propertyDouble(const char* widget, const char* property, double& value)
{
    if (!property || std::strcmp(property, "value") != 0)
        return 1;
    const Widget* w = find(widget ? widget : "");
    if (!w || (w->kind != Widget::Int && w->kind != Widget::Double))
        return 1;
    value = w->value;
    return 0;
}

// Returns pointers into the table, in table order, to be used before anything adds a widget.
std::vector<const Widget*> TerminalExchange::valueWidgets() const
{
    std::vector<const Widget*> out;
    for (const Widget& w : m_widgets)
        if (w.hasValue)
            out.push_back(&w);
    return out;
}

// ---------------------------------------------------------------------------
// The dialog

TerminalDialog::TerminalDialog(X2GUIEventInterface* eventSink, DialogSession& session)
    : m_sink(eventSink), m_session(session)
{
}

int TerminalDialog::loadUserInterface(const char* fileName, const int& deviceType,
                                      const int& instanceIndex)
{
    (void)deviceType;
    (void)instanceIndex;
    if (!fileName || !*fileName)
        return kSerialErrorBase + EINVAL;
    std::string path = fileName;
    if (path[0] != '/' && !m_session.folder.empty())
        path = m_session.folder + "/" + path;
    std::vector<Widget> widgets;
    std::string error;
    if (!readDialogDescription(path, widgets, error)) {
        m_session.error = error;
        // errno may be 0 after a failed stream open, which would leave the bare base code, so
        // ENOENT stands in.
        return kSerialErrorBase + (errno ? errno : ENOENT);
    }
    m_exchange.reset(widgets);
    m_loaded = true;
    m_session.loaded = true;
    return 0;
}

void TerminalDialog::snapshot()
{
    m_session.values.clear();
    for (const Widget* w : m_exchange.valueWidgets())
        m_session.values.emplace_back(w->name, formatWidgetValue(*w));
}

// Returns 0 once the mode has run, even when apply() refused an assignment: that shows in
// pressedOK and the session's error text.
int TerminalDialog::exec(bool& pressedOK)
{
    // Show and Calibrate leave this false, so to the plug-in they end like a cancelled dialog.
    pressedOK = false;
    if (!m_loaded)
        return kSerialErrorBase + EINVAL;
    m_session.ran = true;
    switch (m_session.mode) {
    case DialogSession::Show:
        snapshot();
        break;
    case DialogSession::Apply:
        apply(pressedOK);
        break;
    case DialogSession::Calibrate:
        calibrate();
        break;
    }
    // Copied after the mode has run, so that messages raised by the plug-in during its events are
    // included.
    m_session.messages = m_exchange.messages;
    m_session.accepted = pressedOK;
    return 0;
}

// Two passes: the first checks all assignments, the second stores them, so one bad assignment
// leaves the table as the plug-in filled it and pressedOK false.
void TerminalDialog::apply(bool& pressedOK)
{
    // Checked before the link already; checked again against the widgets as
    // the plug-in left them, since a disabled field cannot be edited.
    for (const auto& a : m_session.assignments) {
        Widget* w = m_exchange.find(a.first);
        if (!w || !w->hasValue) {
            m_session.error = "unknown setting '" + a.first + "'";
            return;
        }
        if (!w->enabled) {
            m_session.error = a.first + " cannot be changed now (the dialog shows it disabled)";
            return;
        }
        double value = 0;
        if (!parseWidgetValue(*w, a.second, value, m_session.error))
            return;
    }
    m_session.values.clear();
    for (const auto& a : m_session.assignments) {
        Widget* w = m_exchange.find(a.first);
        double value = 0;
        // The same text passed this check in the first pass, so the result needs no second test.
        parseWidgetValue(*w, a.second, value, m_session.error);
        // As the controller keeps it (the home azimuth in whole degrees).
        if (const DialogField* field = findDialogField(w->name))
            value = heldValue(*field, value);
        if (w->kind == Widget::Check)
            w->checked = value != 0 ? 1 : 0;
        else
            m_exchange.store(*w, value);
        // Read back from the widget, so the session reports the value after rounding and clamping,
        // not the text that was given.
        m_session.values.emplace_back(w->name, formatWidgetValue(*w));
    }
    pressedOK = true;
}

// Presses the calibration button, then stands in for the dialog's timer until the plug-in enables
// the button again, a stop is asked for or the time runs out. The early returns leave
// calibrationStarted and the session's values as they were.
void TerminalDialog::calibrate()
{
    if (!m_sink)
        return;
    using Clock = std::chrono::steady_clock;
    m_sink->uiEvent(&m_exchange, "on_pushButton_clicked");
    const Widget* button = m_exchange.find("pushButton");
    // The plug-in disables the button while its calibration runs.
    if (!button || button->enabled)
        return;
    m_session.calibrationStarted = true;
    const Clock::time_point start = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_session.timerMs));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const bool interrupted = m_session.stopAsked();
        if (interrupted || elapsed > m_session.timeoutSeconds) {
            // As a user giving up would: Cancel stops the dome.
            m_session.wasInterrupted = interrupted;
            // When a stop request and the time-out fall in the same round, it counts as an
            // interruption.
            m_session.timedOut = !interrupted;
            m_sink->uiEvent(&m_exchange, "on_pushButtonCancel_clicked");
            break;
        }
        m_sink->uiEvent(&m_exchange, "on_timer");
        if (m_session.onTick)
            m_session.onTick(elapsed);
        // Looked up afresh in each round, since the timer event may have added a widget and moved
        // the table.
        button = m_exchange.find("pushButton");
        if (button && button->enabled) {
            m_session.calibrationEnded = true;
            break;
        }
    }
    // Reached after a finished as well as a cancelled run, so the values are those the plug-in
    // left in either case.
    snapshot();
}

DialogFactory terminalDialogFactory(DialogSession& session)
{
    // session is captured by reference and must outlive the factory and the dialogs it makes. Each
    // call returns a new object that the caller has to delete.
    return [&session](X2GUIEventInterface* sink) -> X2GUIInterface* {
        return new TerminalDialog(sink, session);
    };
}

}  // namespace qirhost
