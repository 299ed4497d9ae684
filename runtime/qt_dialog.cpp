/*
 * Runs a plug-in's dialog from a Qt Designer file and passes values between its widgets and the
 * plug-in. QtDialog loads the window, and exec runs it with a timer; button clicks, timer ticks,
 * Escape and closing reach the plug-in as named events through deliver. While handling an event,
 * the plug-in reads and sets widgets through QtExchange, which finds them by object name. Two
 * flags keep order: m_delivering holds off events while one is being handled, m_closing stops them
 * once the dialog is ending. The outcome is left in the DialogSession.
 */
#include "qt_dialog.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QUiLoader>
#include <QVariant>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qirhost {

// ---------------------------------------------------------------------------
// The application

QtApplication::QtApplication() = default;

QtApplication::~QtApplication() = default;

bool QtApplication::start(std::string& error)
{
    // An application that already exists is reused, whether from an earlier start or from other
    // code, since Qt allows one per process.
    if (QCoreApplication::instance()) {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            error = "this process already runs a Qt application without widgets";
            return false;
        }
        return true;
    }
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    // Without a display QApplication would abort the process, so this is checked first to return
    // an error instead.
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        error = "there is no display to show the dialog on (DISPLAY is not set); run it on a "
                "desktop, under xvfb-run, or with QT_QPA_PLATFORM=offscreen";
        return false;
    }
    // QApplication keeps a reference to these for its whole life.
    static int argc = 1;
    static char name[] = "domehost";
    static char* argv[] = {name, nullptr};
    m_app.reset(new QApplication(argc, argv));
    QApplication::setApplicationName("domehost");
    // The dialogs come and go; closing the last one must not end anything.
    QApplication::setQuitOnLastWindowClosed(false);
    return true;
}

// ---------------------------------------------------------------------------
// The exchange

namespace {

// The exchange reports an unknown widget as ENOENT and an unsuitable property or value as EINVAL,
// both offset by kSerialErrorBase.
int missingWidget()
{
    return kSerialErrorBase + ENOENT;
}

int badProperty()
{
    return kSerialErrorBase + EINVAL;
}

// The widget's own property (not a dynamic one), writable when asked.
bool hasProperty(const QWidget* w, const char* property, bool forWriting)
{
    if (!property)
        return false;
    // setProperty on a name the class lacks would create a dynamic property, so a misspelt name
    // must be caught here.
    const int index = w->metaObject()->indexOfProperty(property);
    if (index < 0)
        return false;
    return !forWriting || w->metaObject()->property(index).isWritable();
}

}  // namespace

QWidget* QtExchange::find(const char* name) const
{
    if (!m_top || !name || !*name)
        return nullptr;
    const QString wanted = QString::fromUtf8(name);
    // findChild looks at descendants only, so the top window is compared by itself.
    if (m_top->objectName() == wanted)
        return m_top;
    return m_top->findChild<QWidget*>(wanted);
}

void QtExchange::setEnabled(const char* widget, const bool& enabled)
{
    if (QWidget* w = find(widget))
        w->setEnabled(enabled);
}

void QtExchange::setChecked(const char* widget, const int& state)
{
    if (auto* b = qobject_cast<QAbstractButton*>(find(widget)))
        b->setChecked(state != 0);
}

int QtExchange::isChecked(const char* widget)
{
    QWidget* w = find(widget);
    // The check box is tested ahead of the general button, of which it is a kind: a partially
    // checked box counts as 1.
    if (auto* box = qobject_cast<QCheckBox*>(w))
        return box->checkState() != Qt::Unchecked ? 1 : 0;
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->isChecked() ? 1 : 0;
    return 0;
}

void QtExchange::messageBox(const char* title, const char* text)
{
    // The message is recorded before it is shown, and also when showMessages is off.
    messages.emplace_back(title ? title : "", text ? text : "");
    if (!showMessages)
        return;
    QMessageBox box(QMessageBox::Information, QString::fromUtf8(title ? title : ""),
                    QString::fromUtf8(text ? text : ""), QMessageBox::Ok, m_top);
    // exec runs its own event loop, so clicks and timer ticks can still arrive while the plug-in
    // waits here; m_delivering makes QtDialog drop them.
    box.exec();
}

int QtExchange::setPropertyValue(const char* widget, const char* property, const QVariant& value)
{
    QWidget* w = find(widget);
    if (!w)
        return missingWidget();
    if (!hasProperty(w, property, true))
        return badProperty();
    return w->setProperty(property, value) ? 0 : badProperty();
}

int QtExchange::setPropertyInt(const char* widget, const char* property, const int& value)
{
    return setPropertyValue(widget, property, QVariant(value));
}

int QtExchange::propertyValue(const char* widget, const char* property, QVariant& value) const
{
    const QWidget* w = find(widget);
    if (!w)
        return missingWidget();
    if (!hasProperty(w, property, false))
        return badProperty();
    value = w->property(property);
    return 0;
}

int QtExchange::propertyInt(const char* widget, const char* property, int& value)
{
    QVariant v;
    if (const int rc = propertyValue(widget, property, v))
        return rc;
    bool ok = false;
    // Going through double lets a fractional property be read as an int: 2.5 gives 3 and -2.5
    // gives -3, as lround rounds halves away from zero. The range is checked first because a
    // larger number would not fit the cast. value is untouched on failure.
    const double d = v.toDouble(&ok);
    if (!ok || !std::isfinite(d) || d < INT_MIN || d > INT_MAX)
        return badProperty();
    value = v.typeId() == QMetaType::Int ? v.toInt() : static_cast<int>(std::lround(d));
    return 0;
}

int QtExchange::setPropertyDouble(const char* widget, const char* property,
                                  const double& value)
{
    return setPropertyValue(widget, property, QVariant(value));
}

int QtExchange::propertyDouble(const char* widget, const char* property, double& value)
{
    QVariant v;
    if (const int rc = propertyValue(widget, property, v))
        return rc;
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok)
        return badProperty();
    value = d;
    return 0;
}

// ---------------------------------------------------------------------------
// The dialog

// Turns Escape and closing the window into Cancel.
class QtDialog::Filter : public QObject {
public:
    explicit Filter(QtDialog& dialog) : m_dialog(dialog) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_dialog.m_window)
            return false;
        const bool escape = event->type() == QEvent::KeyPress &&
                            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel);
        if (!escape && event->type() != QEvent::Close)
            return false;
        if (m_dialog.m_delivering) {
            // The plug-in is still handling an event (its message box is
            // up): the dialog stays open until it has returned.
            event->ignore();
            return true;
        }
        // The event goes on to the dialog, which closes itself without OK;
        // the plug-in hears of it first, as of a click on Cancel.
        if (!m_dialog.m_closing) {
            m_dialog.deliver("on_pushButtonCancel_clicked");
            // Set so that a further close event for the same ending does not report Cancel twice.
            m_dialog.m_closing = true;
        }
        return false;
    }

private:
    QtDialog& m_dialog;
};

QtDialog::QtDialog(X2GUIEventInterface* eventSink, DialogSession& session)
    : m_sink(eventSink), m_session(session)
{
}

QtDialog::~QtDialog()
{
    // The window goes while m_filter and m_exchange still exist, as members are destroyed after
    // this body.
    delete m_window;
}

int QtDialog::loadUserInterface(const char* fileName, const int& deviceType,
                                const int& instanceIndex)
{
    (void)deviceType;
    (void)instanceIndex;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        m_session.error = "no Qt application to draw the dialog with";
        return kSerialErrorBase + EINVAL;
    }
    if (!fileName || !*fileName)
        return kSerialErrorBase + EINVAL;
    std::string path = fileName;
    // A relative name is taken from the session's folder: "dome.ui" with the folder "/opt/x" gives
    // "/opt/x/dome.ui".
    if (path[0] != '/' && !m_session.folder.empty())
        path = m_session.folder + "/" + path;

    const QString qpath = QString::fromLocal8Bit(path.c_str());
    QFile file(qpath);
    if (!file.open(QFile::ReadOnly)) {
        m_session.error = "cannot read the dialog description " + path + ": " +
                          file.errorString().toStdString();
        return kSerialErrorBase + (QFileInfo::exists(qpath) ? EACCES : ENOENT);
    }
    QUiLoader loader;
    loader.setWorkingDirectory(QFileInfo(qpath).absoluteDir());
    QWidget* top = loader.load(&file, nullptr);
    if (!top) {
        m_session.error = "cannot build the dialog from " + path + ": " +
                          loader.errorString().toStdString();
        return kSerialErrorBase + EINVAL;
    }
    QDialog* window = qobject_cast<QDialog*>(top);
    if (!window) {
        m_session.error = path + " describes a " + top->metaObject()->className() +
                          ", not a dialog";
        delete top;
        return kSerialErrorBase + EINVAL;
    }

    // The old window is replaced only now, so a failed load leaves the previous dialog in place.
    delete m_window;
    m_window = window;
    m_exchange.attach(m_window);
    m_filter.reset(new Filter(*this));
    m_window->installEventFilter(m_filter.get());
    for (QPushButton* button : m_window->findChildren<QPushButton*>()) {
        const std::string name = button->objectName().toStdString();
        // Names starting with "qt_" belong to Qt's own inner widgets.
        if (name.empty() || name.compare(0, 3, "qt_") == 0)
            continue;
        // name is copied into the lambda since the loop variable is gone by the time of a click.
        // m_window as context ends the connection with the window.
        QObject::connect(button, &QAbstractButton::clicked, m_window,
                         [this, name]() { clicked(name); });
    }
    m_session.loaded = true;
    return 0;
}

void QtDialog::deliver(const char* event)
{
    if (!m_sink)
        return;
    // A plain flag is enough: the callers test it before they come here, so deliveries do not
    // nest.
    m_delivering = true;
    m_sink->uiEvent(&m_exchange, event);
    m_delivering = false;
}

void QtDialog::clicked(const std::string& button)
{
    // A click that comes while the plug-in still handles an event (from
    // within its message box) or after the dialog began to close is dropped.
    if (m_closing || m_delivering)
        return;
    if (button == "pushButtonCancel") {
        cancel();
        return;
    }
    const bool ok = button == "pushButtonOK";
    if (ok) {
        // A number still being typed counts as entered.
        for (QAbstractSpinBox* box : m_window->findChildren<QAbstractSpinBox*>())
            box->interpretText();
    }
    // The plug-in hears of OK while the window is still open, so it can read the final values; a
    // button "pushButtonHome" arrives as "on_pushButtonHome_clicked".
    deliver(("on_" + button + "_clicked").c_str());
    if (ok) {
        m_closing = true;
        m_window->accept();
    }
}

void QtDialog::cancel()
{
    deliver("on_pushButtonCancel_clicked");
    m_closing = true;
    m_window->reject();
}

void QtDialog::tick()
{
    // A slow tick (one that brings the dome home after a calibration) is
    // not stacked: ticks that fall due meanwhile are skipped.
    if (m_closing || m_delivering)
        return;
    // The request is polled here, so it is seen within one timer period unless an event is being
    // handled, and then at the first tick after it.
    if (m_session.stopAsked()) {
        // Interrupted from the terminal: leave as the user would, by Cancel.
        m_session.wasInterrupted = true;
        cancel();
        return;
    }
    deliver("on_timer");
}

void QtDialog::snapshot()
{
    m_session.values.clear();
    for (QWidget* w : m_window->findChildren<QWidget*>()) {
        const std::string name = w->objectName().toStdString();
        if (name.empty() || name.compare(0, 3, "qt_") == 0)
            continue;
        char text[64];
        // The text has as many decimals as the box shows: 1.5 with two decimals is stored as
        // "1.50".
        if (auto* d = qobject_cast<QDoubleSpinBox*>(w)) {
            std::snprintf(text, sizeof text, "%.*f", d->decimals(), d->value());
        } else if (auto* i = qobject_cast<QSpinBox*>(w)) {
            std::snprintf(text, sizeof text, "%d", i->value());
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            // Buttons that cannot be checked hold no state to store; the others are stored as 0 or
            // 1.
            if (!b->isCheckable())
                continue;
            std::snprintf(text, sizeof text, "%d", m_exchange.isChecked(name.c_str()));
        } else {
            continue;
        }
        m_session.values.emplace_back(name, text);
    }
}

int QtDialog::exec(bool& pressedOK)
{
    // Success means the dialog ran; Cancel also returns 0 and shows only in pressedOK.
    pressedOK = false;
    if (!m_window)
        return kSerialErrorBase + EINVAL;
    // Cleared so the same dialog can run again after an earlier exec left it set.
    m_closing = false;
    m_session.ran = true;

    QTimer timer;
    timer.setInterval(kQtDialogTimerMs);
    QObject::connect(&timer, &QTimer::timeout, m_window, [this]() { tick(); });
    timer.start();
    const int result = m_window->exec();
    timer.stop();
    m_closing = true;

    pressedOK = result == QDialog::Accepted;
    m_session.accepted = pressedOK;
    m_session.messages = m_exchange.messages;
    if (pressedOK)
        snapshot();
    return 0;
}

DialogFactory qtDialogFactory(DialogSession& session)
{
    // session is captured by reference and must outlive the factory and the dialogs it makes. Each
    // call returns a new dialog that the factory keeps no hold of.
    return [&session](X2GUIEventInterface* sink) -> X2GUIInterface* {
        return new QtDialog(sink, session);
    };
}

}  // namespace qirhost
