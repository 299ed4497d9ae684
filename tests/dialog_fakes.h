// Recording fakes of the host's dialog machinery, for unit tests.
//
// FakeFacade hands out a FakeDialog on request 101 and takes it back on
// request 102; FakeDialog loads nothing and "runs" by calling a hook, so a
// test can send events while the dialog is open; FakeExchange keeps widget
// values, check states and enabled flags in maps and records every call.
// All three can share the EventLog of tests/fakes.h, which puts their calls
// in one order with the serial traffic and the mutex.
#pragma once

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "x2services.h"

// The widgets of an open dialog.
class FakeExchange : public X2GUIExchangeInterface {
public:
    explicit FakeExchange(EventLog* log = nullptr) : m_log(log) {}

    // Widget state. Numeric properties are keyed "widget/property"; a test
    // presets them to stand for what the description file gives.
    std::map<std::string, int> ints;
    std::map<std::string, double> doubles;
    std::map<std::string, int> checks;    // widget -> check state
    std::map<std::string, bool> enabled;  // widget -> last enabled flag set

    // Every call, in order, e.g. "setEnabled pushButton 0",
    // "setPropertyInt ticksPerRev value 5000", "isChecked closeOnPark".
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> messages;  // (title, text)

    // Result of the property calls; a property never set reads as absent:
    // the out value is left alone and missingResult is returned.
    int propertyResult = 0;
    int missingResult = 0;

    static std::string key(const char* widget, const char* property)
    {
        return std::string(widget) + "/" + property;
    }
    int intValue(const char* widget, const char* property = "value") const
    {
        auto it = ints.find(key(widget, property));
        return it == ints.end() ? -1 : it->second;
    }
    double doubleValue(const char* widget, const char* property = "value") const
    {
        auto it = doubles.find(key(widget, property));
        return it == doubles.end() ? -1.0 : it->second;
    }
    bool has(const char* widget, const char* property = "value") const
    {
        return ints.count(key(widget, property)) || doubles.count(key(widget, property));
    }
    void clearCalls()
    {
        calls.clear();
        messages.clear();
    }

    void setEnabled(const char* widget, const bool& on) override
    {
        record("setEnabled " + std::string(widget) + (on ? " 1" : " 0"));
        enabled[widget] = on;
    }
    void setChecked(const char* widget, const int& state) override
    {
        record("setChecked " + std::string(widget) + " " + std::to_string(state));
        checks[widget] = state;
    }
    int isChecked(const char* widget) override
    {
        record("isChecked " + std::string(widget));
        auto it = checks.find(widget);
        return it == checks.end() ? 0 : it->second;
    }
    void messageBox(const char* title, const char* text) override
    {
        record("messageBox " + std::string(title) + " | " + text);
        messages.emplace_back(title, text);
    }
    int setPropertyInt(const char* widget, const char* property, const int& value) override
    {
        record("setPropertyInt " + key2(widget, property) + " " + std::to_string(value));
        ints[key(widget, property)] = value;
        return propertyResult;
    }
    int propertyInt(const char* widget, const char* property, int& value) override
    {
        record("propertyInt " + key2(widget, property));
        auto it = ints.find(key(widget, property));
        if (it == ints.end())
            return missingResult;
        value = it->second;
        return propertyResult;
    }
    int setPropertyDouble(const char* widget, const char* property, const double& value) override
    {
        record("setPropertyDouble " + key2(widget, property) + " " + number(value));
        doubles[key(widget, property)] = value;
        return propertyResult;
    }
    int propertyDouble(const char* widget, const char* property, double& value) override
    {
        record("propertyDouble " + key2(widget, property));
        auto it = doubles.find(key(widget, property));
        if (it == doubles.end())
            return missingResult;
        value = it->second;
        return propertyResult;
    }

    // Doubles as they appear in the call record: shortest form, e.g. "180.25", "0".
    static std::string number(double value)
    {
        std::ostringstream out;
        out << value;
        return out.str();
    }

private:
    static std::string key2(const char* widget, const char* property)
    {
        return std::string(widget) + " " + property;
    }
    void record(const std::string& call)
    {
        calls.push_back(call);
        if (m_log)
            m_log->add("ui " + call);
    }

    EventLog* m_log;
};

// A dialog object. exec() runs the hook (the user's time with the open
// dialog) and then reports execResult and pressOK.
class FakeDialog : public X2GUIInterface {
public:
    explicit FakeDialog(EventLog* log = nullptr) : exchange(log), m_log(log) {}

    FakeExchange exchange;
    bool exchangeAvailable = true;  // false: X2DX() gives null

    int loadResult = 0;
    int execResult = 0;
    bool pressOK = false;
    std::function<void(FakeExchange&)> duringExec;

    // Observations.
    int loads = 0;
    std::string loadedFile;
    int loadedType = -1;
    int loadedIndex = -1;
    int execs = 0;

    int loadUserInterface(const char* fileName, const int& deviceType,
                          const int& instanceIndex) override
    {
        ++loads;
        loadedFile = fileName ? fileName : "";
        loadedType = deviceType;
        loadedIndex = instanceIndex;
        if (m_log)
            m_log->add("dialog load " + loadedFile);
        return loadResult;
    }
    X2GUIExchangeInterface* X2DX() override
    {
        if (m_log)
            m_log->add("dialog exchange");
        return exchangeAvailable ? &exchange : nullptr;
    }
    int exec(bool& pressedOK) override
    {
        ++execs;
        if (m_log)
            m_log->add("dialog exec");
        if (duringExec)
            duringExec(exchange);
        if (m_log)
            m_log->add("dialog closed");
        pressedOK = pressOK;
        return execResult;
    }

private:
    EventLog* m_log;
};

// The host facade's dialog requests.
class FakeFacade : public TheSkyXFacadeForDriversInterface {
public:
    explicit FakeFacade(X2GUIInterface* dialog = nullptr, EventLog* log = nullptr)
        : dialog(dialog), m_log(log)
    {
    }

    struct Request {
        int code;
        X2GUIEventInterface* sink;
        X2GUIInterface* dialogBefore;  // what *dialog held when the request came
    };

    X2GUIInterface* dialog;    // handed out on 101; null: none to give
    int createResult = 0;      // result of request 101
    bool handOutOnFailure = false;  // a failing 101 still stores the dialog

    std::vector<Request> requests;
    int count(int code) const
    {
        int n = 0;
        for (const Request& r : requests)
            n += r.code == code;
        return n;
    }

    int doDialogRequest(const int& code, X2GUIEventInterface* eventSink,
                        X2GUIInterface** out) override
    {
        requests.push_back({code, eventSink, out ? *out : nullptr});
        if (m_log)
            m_log->add("facade request " + std::to_string(code));
        if (!out)
            return 0;
        if (code == DIALOG_CREATE_MODAL) {
            if (createResult == 0 || handOutOnFailure)
                *out = dialog;
            return createResult;
        }
        if (code == DIALOG_RELEASE)
            *out = nullptr;
        return 0;
    }

private:
    EventLog* m_log;
};
