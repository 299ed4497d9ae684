// The settings dialog in a real Qt window, run by the plug-in exactly as the
// host runs it: the plug-in is loaded with dlopen, execModalSettingsDialog
// shows the Qt dialog domehost uses, and the test works the open window
// from inside its event loop with real mouse clicks and key presses. The
// controller is the simulator on a pseudo-terminal; its command log shows
// what the dialog sent.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "inifile.h"
#include "plugin.h"
#include "qirsim.h"
#include "qt_dialog.h"

namespace {

using namespace qirhost;
namespace fs = std::filesystem;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts how deep the plug-in holds the I/O mutex (the test has one thread
// calling the plug-in, so counting is all a lock needs to do here).
class DepthMutex : public MutexInterface {
public:
    explicit DepthMutex(int& depth) : m_depth(depth) {}
    int lock() override
    {
        ++m_depth;
        return 0;
    }
    int unlock() override
    {
        --m_depth;
        return 0;
    }

private:
    int& m_depth;
};

// Hands each dialog event on to the plug-in and keeps its name.
class EventRecorder : public X2GUIEventInterface {
public:
    void uiEvent(X2GUIExchangeInterface* dx, const char* event) override
    {
        events.push_back(event);
        if (target)
            target->uiEvent(dx, event);
    }
    long count(const std::string& event) const
    {
        return std::count(events.begin(), events.end(), event);
    }

    X2GUIEventInterface* target = nullptr;
    std::vector<std::string> events;
};

// A dome with values unlike the description file's and the simulator's
// defaults, so that every field shows it was filled from the controller.
qirsim::Options distinctDome()
{
    qirsim::Options o;
    o.timeScale = 20.0;
    // Every command is acknowledged, late enough that an acknowledgement
    // left unread is still on the line when the next command goes out.
    o.acknowledge = true;
    o.ackLatencyMs = 30;
    o.homeAz = o.startAz = 123.0;
    o.coastDeg = 3.0;
    o.ticksPerRev = 4800;
    o.measuredTicksPerRev = 4870;
    o.watchdogResetTime = 90;
    o.rainSensors = 2;
    return o;
}

// The options as stored before the dialog opens; the link hands them to the
// controller. They too differ from the description file's initial states.
const char* const kStoredOptions =
    "[QIRDome]\nAutoShutdown=0\nRainShutdown=0\nDropout=0\nCloseOnPark=1\nOpenOnUnpark=0\n";

template <class T>
T* child(QDialog& w, const char* name)
{
    T* found = w.findChild<T*>(name);
    if (!found)
        ADD_FAILURE() << "no " << T::staticMetaObject.className() << " \"" << name << "\"";
    return found;
}

// Replaces the number in a spin box as a user would: select it, type.
void typeInto(QAbstractSpinBox* box, const QString& text)
{
    QTest::mouseClick(box, Qt::LeftButton);
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, text);
}

// Clicks a checkbox on its indicator (the middle of a wide box is empty).
void toggle(QCheckBox* box)
{
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::KeyboardModifiers(), indicator.center());
}

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "domehost-gui-XXXXXX").string();
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        m_dir = templ;
        m_iniPath = m_dir + "/QIRDome.ini";
        std::ofstream(m_iniPath) << kStoredOptions;

        std::string error;
        ASSERT_TRUE(m_ini.load(m_iniPath, error)) << error;
        m_sim.reset(new qirsim::PtyServer(distinctDome()));
        ASSERT_TRUE(m_sim->start(error)) << error;

        m_session.folder = GUI_PLUGIN_DIR;
        ASSERT_TRUE(m_plugin.load(GUI_PLUGIN, error)) << error;
        auto factory = [this](X2GUIEventInterface* sink) -> X2GUIInterface* {
            m_recorder.target = sink;
            m_dialog = new QtDialog(&m_recorder, m_session);
            return m_dialog;
        };
        ASSERT_TRUE(m_plugin.create(m_ini, factory, error, new DepthMutex(m_depth))) << error;
        ASSERT_NE(m_plugin.serialParams, nullptr);
        ASSERT_NE(m_plugin.settingsDialog, nullptr);
        m_plugin.serialParams->setPortName(m_sim->devicePath().c_str());
        ASSERT_EQ(m_plugin.dome->establishLink(), 0);
        // The link ends with commands that get no reply; a query behind
        // them returns once the controller has taken them all.
        double az = 0.0, el = 0.0;
        ASSERT_EQ(m_plugin.dome->dapiGetAzEl(&az, &el), 0);
        m_storedBefore = readFile(m_iniPath);
        m_sim->controller().clearCommands();
    }

    void TearDown() override
    {
        if (m_plugin.dome)
            m_plugin.dome->terminateLink();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Runs the settings dialog as the host does; script works the window
    // from inside the dialog's own event loop. Returns the dialog's result.
    int openDialog(const std::function<void(QDialog&)>& script)
    {
        bool scripted = false;
        QObject scope;
        QTimer::singleShot(0, &scope, [&]() {
            QDialog* w = m_dialog ? m_dialog->window() : nullptr;
            if (!w)
                return;
            scripted = true;
            if (QTest::qWaitForWindowExposed(w))
                script(*w);
            else
                ADD_FAILURE() << "the dialog's window was never shown";
            // A script stopped by a failed assertion leaves the window up.
            if (w->isVisible())
                w->reject();
        });
        const int rc = m_plugin.settingsDialog->execModalSettingsDialog();
        EXPECT_TRUE(scripted) << "the dialog did not run";
        m_dialog = nullptr;  // released at the end of the run
        return rc;
    }

    // The commands the plug-in sent, other than queries. Commands that get no
    // reply may still be on the line when the dialog closes, so wait until
    // the simulator's log has been quiet for a moment (two seconds at most).
    std::vector<std::string> actions() const
    {
        size_t seen = m_sim->controller().commands().size();
        int quietPolls = 0;
        for (int poll = 0; poll < 100 && quietPolls < 5; ++poll) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const size_t now = m_sim->controller().commands().size();
            quietPolls = now == seen ? quietPolls + 1 : 0;
            seen = now;
        }
        std::vector<std::string> out;
        for (const std::string& c : m_sim->controller().commands())
            if (c != "?" && c != "+")
                out.push_back(c);
        return out;
    }

    std::string stored(const char* key) const
    {
        IniFile file;
        std::string error, value;
        if (!file.load(m_iniPath, error) || !file.get("QIRDome", key, value))
            return "(none)";
        return value;
    }

    std::string m_dir;
    std::string m_iniPath;
    std::string m_storedBefore;
    IniFile m_ini;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    DialogSession m_session;
    EventRecorder m_recorder;
    QtDialog* m_dialog = nullptr;
    int m_depth = 0;
    PlugIn m_plugin;   // last: the driver goes before what it refers to
};

TEST_F(SettingsWindow, ShowsTheControllerAndOkSendsAndStoresTheEdits)
{
    const int rc = openDialog([&](QDialog& w) {
        EXPECT_EQ(m_depth, 1) << "the I/O mutex is held while the dialog is open";

        auto* home = child<QDoubleSpinBox>(w, "homePosition");
        auto* coast = child<QDoubleSpinBox>(w, "azimuthCoast");
        auto* ticks = child<QSpinBox>(w, "ticksPerRev");
        auto* watchdog = child<QSpinBox>(w, "watchdogInterval");
        auto* sensors = child<QSpinBox>(w, "nbRainSensors");
        auto* closeOnPark = child<QCheckBox>(w, "closeOnPark");
        auto* openOnUnpark = child<QCheckBox>(w, "openOnUnpark");
        auto* ok = child<QPushButton>(w, "pushButtonOK");
        ASSERT_TRUE(home && coast && ticks && watchdog && sensors && closeOnPark &&
                    openOnUnpark && ok);
        EXPECT_DOUBLE_EQ(home->value(), 123.0);
        EXPECT_DOUBLE_EQ(coast->value(), 3.0);
        EXPECT_EQ(ticks->value(), 4800);
        EXPECT_EQ(watchdog->value(), 90);
        EXPECT_EQ(sensors->value(), 2);
        const struct {
            const char* name;
            bool checked;
        } boxes[] = {{"autoShutdown", false}, {"rainShutdown", false}, {"disableDropout", false},
                     {"closeOnPark", true},   {"openOnUnpark", false}};
        for (const auto& b : boxes) {
            if (QCheckBox* box = child<QCheckBox>(w, b.name)) {
                EXPECT_EQ(box->isChecked(), b.checked) << b.name;
            }
        }
        for (QWidget* widget : w.findChildren<QWidget*>())
            EXPECT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();

        EXPECT_TRUE(w.grab().save(GUI_SCREENSHOT, "PNG")) << GUI_SCREENSHOT;

        typeInto(home, "200");
        toggle(closeOnPark);
        toggle(openOnUnpark);
        EXPECT_FALSE(closeOnPark->isChecked());
        EXPECT_TRUE(openOnUnpark->isChecked());
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(m_depth, 0) << "the I/O mutex is released when the dialog closes";
    EXPECT_EQ(m_recorder.count("on_pushButtonOK_clicked"), 1);
    EXPECT_EQ(m_recorder.count("on_pushButtonCancel_clicked"), 0);
    const bool accepted = m_session.accepted;
    const std::vector<std::pair<std::string, std::string>> confirmedValues = m_session.values;

    // Opened again at once, while the controller is still acknowledging the
    // values just sent, the dialog shows them as the controller now has them.
    double homeShown = 0;
    int sensorsShown = 0, ticksShown = 0;
    openDialog([&](QDialog& w) {
        auto* home = child<QDoubleSpinBox>(w, "homePosition");
        auto* ticks = child<QSpinBox>(w, "ticksPerRev");
        auto* sensors = child<QSpinBox>(w, "nbRainSensors");
        ASSERT_TRUE(home && ticks && sensors);
        homeShown = home->value();
        ticksShown = ticks->value();
        sensorsShown = sensors->value();
        QTest::keyClick(&w, Qt::Key_Escape);
    });
    EXPECT_DOUBLE_EQ(homeShown, 200.0);
    EXPECT_EQ(ticksShown, 4800);
    EXPECT_EQ(sensorsShown, 2);

    // All seven controller values went out, the edited home azimuth among
    // them; the second dialog's Cancel stops the dome.
    EXPECT_EQ(actions(), std::vector<std::string>({"200 HZ", "4800 LM", "3 CS", "90 WT", "OF",
                                                   "RF", "2 RS", "ST"}));
    EXPECT_EQ(m_sim->controller().options().homeAz, 200.0);
    EXPECT_EQ(stored("AutoShutdown"), "0");
    EXPECT_EQ(stored("RainShutdown"), "0");
    EXPECT_EQ(stored("Dropout"), "0");
    EXPECT_EQ(stored("CloseOnPark"), "0");
    EXPECT_EQ(stored("OpenOnUnpark"), "1");

    // What domehost prints after OK: the values confirmed, in the dialog's order.
    EXPECT_TRUE(accepted);
    const std::vector<std::pair<std::string, std::string>> confirmed = {
        {"homePosition", "200.00"}, {"azimuthCoast", "3.00"},  {"ticksPerRev", "4800"},
        {"disableDropout", "0"},    {"closeOnPark", "0"},      {"openOnUnpark", "1"},
        {"autoShutdown", "0"},      {"rainShutdown", "0"},     {"nbRainSensors", "2"},
        {"watchdogInterval", "90"}};
    EXPECT_EQ(confirmedValues, confirmed);
}

TEST_F(SettingsWindow, CalibrateKeepsTheButtonsOffUntilTheNewCountIsShown)
{
    const int rc = openDialog([&](QDialog& w) {
        auto* calibrate = child<QPushButton>(w, "pushButton");
        auto* ok = child<QPushButton>(w, "pushButtonOK");
        auto* cancel = child<QPushButton>(w, "pushButtonCancel");
        auto* ticks = child<QSpinBox>(w, "ticksPerRev");
        ASSERT_TRUE(calibrate && ok && cancel && ticks);
        EXPECT_EQ(ticks->value(), 4800);

        QTest::mouseClick(calibrate, Qt::LeftButton);
        EXPECT_FALSE(calibrate->isEnabled());
        EXPECT_FALSE(ok->isEnabled());
        EXPECT_TRUE(cancel->isEnabled());
        ASSERT_TRUE(QTest::qWaitFor([&]() { return calibrate->isEnabled(); }, 30000))
            << "the calibrate button did not come back";
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_EQ(ticks->value(), 4870);
        QTest::mouseClick(cancel, Qt::LeftButton);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_GE(m_recorder.count("on_timer"), 1);
    EXPECT_EQ(m_recorder.count("on_pushButtonCancel_clicked"), 1);
    // The calibration turn, the way home after it, and Cancel's stop.
    EXPECT_EQ(actions(), std::vector<std::string>({"LR", "HM", "ST"}));
    EXPECT_EQ(m_sim->controller().options().ticksPerRev, 4870);
    EXPECT_EQ(readFile(m_iniPath), m_storedBefore) << "Cancel stores nothing";
}

// Every way out other than OK is Cancel to the plug-in: one stop, nothing
// sent or stored.
TEST_F(SettingsWindow, EscapeAndClosingTheWindowCancel)
{
    const struct {
        const char* how;
        std::function<void(QDialog&)> leave;
    } ways[] = {
        {"Escape", [](QDialog& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
        {"closing the window", [](QDialog& w) { w.close(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        m_recorder.events.clear();
        m_sim->controller().clearCommands();
        bool closed = false;
        const int rc = openDialog([&](QDialog& w) {
            way.leave(w);
            closed = !w.isVisible();
        });
        EXPECT_TRUE(closed);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(m_recorder.count("on_pushButtonCancel_clicked"), 1);
        EXPECT_EQ(actions(), std::vector<std::string>({"ST"}));
        EXPECT_EQ(readFile(m_iniPath), m_storedBefore);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QtApplication app;
    std::string error;
    if (!app.start(error)) {
        std::fprintf(stderr, "cannot start Qt: %s\n", error.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
