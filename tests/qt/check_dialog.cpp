// Loads the dialog description file the way the host does (QUiLoader) and
// checks what the driver relies on: every widget it names exists with the
// right class, the numeric fields carry their number in "value" and hold the
// values real domes have, the options' initial states agree with the stored
// defaults, and nothing is clipped at the file's own size. Renders the
// dialog to a PNG for a look by eye.
//
// usage: qirdome_dialog_check <QIRDome.ui> <out.png>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QUiLoader>
#include <QVariant>
#include <QWidget>

#include <cmath>
#include <cstdio>

namespace {

int failures = 0;

void fail(const QString& what)
{
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
    ++failures;
}

struct Expected {
    const char* name;
    const char* className;
};

// Every widget the driver addresses by name.
const Expected kWidgets[] = {
    {"homePosition", "QDoubleSpinBox"}, {"azimuthCoast", "QDoubleSpinBox"},
    {"ticksPerRev", "QSpinBox"},        {"nbRainSensors", "QSpinBox"},
    {"watchdogInterval", "QSpinBox"},   {"autoShutdown", "QCheckBox"},
    {"rainShutdown", "QCheckBox"},      {"disableDropout", "QCheckBox"},
    {"closeOnPark", "QCheckBox"},       {"openOnUnpark", "QCheckBox"},
    {"pushButton", "QPushButton"},      {"pushButtonOK", "QPushButton"},
    {"pushButtonCancel", "QPushButton"},
};

// Values a real controller reports; each must survive being set through
// "value" and read back, as the driver does when it fills and reads the
// dialog. A range too narrow would silently clamp them.
struct NumericValue {
    const char* name;
    double value;
};
const NumericValue kNumbers[] = {
    {"homePosition", 0.0},        {"homePosition", 359.99},   {"homePosition", 180.25},
    {"azimuthCoast", 0.0},        {"azimuthCoast", 2.75},     {"azimuthCoast", 15.5},
    {"ticksPerRev", 0},           {"ticksPerRev", 654321},    {"ticksPerRev", 9999999},
    {"watchdogInterval", 0},      {"watchdogInterval", 600},  {"watchdogInterval", 3600},
    {"nbRainSensors", 0},         {"nbRainSensors", 2},
};

// Pressing OK while the dome is not connected stores the options' states
// as the file gives them for the disabled boxes, so those must agree with
// the defaults the driver applies when nothing is stored yet.
struct CheckDefault {
    const char* name;
    bool checked;
};
const CheckDefault kCheckDefaults[] = {
    {"autoShutdown", true}, {"rainShutdown", true},  {"disableDropout", true},
    {"closeOnPark", false}, {"openOnUnpark", false},
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <QIRDome.ui> <out.png>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);

    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QFile::ReadOnly)) {
        std::fprintf(stderr, "FAIL: cannot open %s\n", argv[1]);
        return 1;
    }
    QUiLoader loader;
    QWidget* top = loader.load(&file);
    file.close();
    if (!top) {
        std::fprintf(stderr, "FAIL: QUiLoader could not build %s: %s\n", argv[1],
                     qPrintable(loader.errorString()));
        return 1;
    }
    if (!qobject_cast<QDialog*>(top))
        fail(QString("top widget is a %1, not a QDialog").arg(top->metaObject()->className()));

    for (const Expected& e : kWidgets) {
        QWidget* w = top->findChild<QWidget*>(e.name);
        if (!w) {
            fail(QString("no widget \"%1\"").arg(e.name));
            continue;
        }
        if (qstrcmp(w->metaObject()->className(), e.className) != 0)
            fail(QString("\"%1\" is a %2, expected %3")
                     .arg(e.name, w->metaObject()->className(), e.className));
        if (!w->isEnabled())
            fail(QString("\"%1\" starts disabled").arg(e.name));
    }

    for (const CheckDefault& c : kCheckDefaults) {
        QCheckBox* box = top->findChild<QCheckBox*>(c.name);
        if (box && box->isChecked() != c.checked)
            fail(QString("\"%1\" starts %2").arg(c.name, box->isChecked() ? "checked" : "unchecked"));
    }

    // Lay the dialog out at the size the file gives it and look for clipping.
    top->show();
    app.processEvents();
    const QSize size = top->size();
    const QSize needed = top->minimumSizeHint();
    if (size.width() < needed.width() || size.height() < needed.height())
        fail(QString("dialog is %1x%2 but needs %3x%4")
                 .arg(size.width())
                 .arg(size.height())
                 .arg(needed.width())
                 .arg(needed.height()));
    const QList<QWidget*> children = top->findChildren<QWidget*>();
    for (QWidget* w : children) {
        if (!w->isVisible() || w->objectName().startsWith("qt_"))
            continue;
        const QSize hint = w->minimumSizeHint();
        if (hint.isValid() && (w->width() < hint.width() || w->height() < hint.height()))
            fail(QString("\"%1\" is clipped: %2x%3, needs %4x%5")
                     .arg(w->objectName())
                     .arg(w->width())
                     .arg(w->height())
                     .arg(hint.width())
                     .arg(hint.height()));
    }

    const QString png = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    if (!top->grab().save(png, "PNG"))
        fail(QString("cannot write %1").arg(png));
    else
        std::printf("dialog rendered to %s\n", qPrintable(png));

    for (const NumericValue& n : kNumbers) {
        QWidget* w = top->findChild<QWidget*>(n.name);
        if (!w)
            continue;  // reported above
        const QVariant before = w->property("value");
        if (!before.isValid()) {
            fail(QString("\"%1\" has no property \"value\"").arg(n.name));
            continue;
        }
        const bool isDouble = before.typeId() == QMetaType::Double;
        const QVariant in = isDouble ? QVariant(n.value) : QVariant(static_cast<int>(n.value));
        if (!w->setProperty("value", in))
            fail(QString("\"%1\" refuses \"value\"").arg(n.name));
        const double out = w->property("value").toDouble();
        if (std::fabs(out - n.value) > 1e-9)
            fail(QString("\"%1\" holds %2 after \"value\" was set to %3")
                     .arg(n.name)
                     .arg(out)
                     .arg(n.value));
    }

    delete top;
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("dialog description file OK: %zu widgets\n", sizeof kWidgets / sizeof kWidgets[0]);
    return 0;
}
