/*
 * Keeps one table that ties each dialog widget to its range, its INDI element and the controller
 * value behind it, and derives lookups, parsing, checking and formatting from it. Text from a user
 * passes through parseValueText for its form and then checkFieldValue for its range;
 * parseFieldValue joins the two, and checkAssignments runs that over a whole list. In the other
 * direction fieldValuesOf reads controller values through the table and formats them. Apart from
 * the constant table nothing is kept between calls.
 */
#include "dialog_fields.h"

#include "azimuth.h"
#include "client_input.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qirhost {

// The table is built on the first call and never changes, so the pointers the find functions
// return into it stay good while the program runs. Rows are positional: a new member in
// DialogField has to be given in the same place in every row. The lambdas capture nothing, which
// lets them convert to the plain function pointer valueIn.
const std::vector<DialogField>& dialogFields()
{
    static const char* const rotation = "Rotation";
    static const char* const shutter = "Shutter";
    static const char* const weather = "Weather and safety";
    static const std::vector<DialogField> fields = {
        {"homePosition", DialogField::Double, 0, 359.99, 2, nullptr, rotation,
         "QIR_ROTATION", "HOME_AZ", "Home azimuth (deg)",
         [](const ControllerValues& v) { return double(v.homeAz); }},
        {"azimuthCoast", DialogField::Double, 0, 30, 2, nullptr, rotation,
         "QIR_ROTATION", "COAST", "Azimuth coast (deg)",
         [](const ControllerValues& v) { return double(v.azCoast); }},
        {"ticksPerRev", DialogField::Int, 0, 9999999, 0, nullptr, rotation,
         "QIR_ROTATION", "TICKS_PER_REV", "Encoder counts per 360 deg",
         [](const ControllerValues& v) { return double(v.ticksPerRev); }},
        {"pushButton", DialogField::Button, 0, 0, 0, nullptr, rotation,
         "QIR_CALIBRATE", "CALIBRATE", "Calibrate rotation",
         nullptr},
        {"disableDropout", DialogField::Check, 0, 1, 0, "Dropout", shutter,
         "QIR_SHUTTER_OPTIONS", "DISABLE_DROPOUT", "Disable the dropout",
         [](const ControllerValues& v) { return double(v.dropoutDisabled); }},
        // The shutter's park policy is one of INDI's own properties.
        {"closeOnPark", DialogField::Check, 0, 1, 0, "CloseOnPark", shutter,
         "DOME_SHUTTER_PARK_POLICY", "SHUTTER_CLOSE_ON_PARK", "Close on park",
         [](const ControllerValues& v) { return double(v.closeOnPark); }},
        {"openOnUnpark", DialogField::Check, 0, 1, 0, "OpenOnUnpark", shutter,
         "DOME_SHUTTER_PARK_POLICY", "SHUTTER_OPEN_ON_UNPARK", "Open on unpark",
         [](const ControllerValues& v) { return double(v.openOnUnpark); }},
        {"autoShutdown", DialogField::Check, 0, 1, 0, "AutoShutdown", weather,
         "QIR_SAFETY", "AUTO_SHUTDOWN", "Automatic shutdown",
         [](const ControllerValues& v) { return double(v.rainSnowEnabled); }},
        {"rainShutdown", DialogField::Check, 0, 1, 0, "RainShutdown", weather,
         "QIR_SAFETY", "RAIN_SHUTDOWN", "Close on rain or snow",
         [](const ControllerValues& v) { return double(v.rainSnowEnabled); }},
        {"nbRainSensors", DialogField::Int, 0, 99, 0, nullptr, weather,
         "QIR_WEATHER", "RAIN_SENSORS", "Rain sensors",
         [](const ControllerValues& v) { return double(v.rainSensors); }},
        {"watchdogInterval", DialogField::Int, 0, 9999, 0, nullptr, weather,
         "QIR_WEATHER", "WATCHDOG_S", "Watchdog reset time (s)",
         [](const ControllerValues& v) { return double(v.watchdogSeconds); }},
    };
    return fields;
}

// The match is exact, case included. The button is found too, so a caller that wants a value must
// also ask holdsValue, as checkAssignments does.
const DialogField* findDialogField(const std::string& widget)
{
    for (const DialogField& f : dialogFields())
        if (widget == f.widget)
            return &f;
    return nullptr;
}

const DialogField* findIndiField(const std::string& property, const std::string& element)
{
    // Both names have to match, because several fields share a vector: QIR_ROTATION alone holds
    // HOME_AZ, COAST and TICKS_PER_REV.
    for (const DialogField& f : dialogFields())
        if (property == f.indiProperty && element == f.indiElement)
            return &f;
    return nullptr;
}

const char* qtClassOf(DialogField::Kind kind)
{
    switch (kind) {
    case DialogField::Double: return "QDoubleSpinBox";
    case DialogField::Int: return "QSpinBox";
    case DialogField::Check: return "QCheckBox";
    case DialogField::Button: return "QPushButton";
    }
    // Reached only for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new Kind lacks its class.
    return "";
}

std::vector<std::pair<std::string, std::string>> fieldValuesOf(const ControllerValues& values)
{
    // As the dialog's widgets would hold them: within their range.
    std::vector<std::pair<std::string, std::string>> out;
    for (const DialogField& f : dialogFields()) {
        // The button's valueIn is null and must not be called.
        if (!holdsValue(f) || !f.valueIn)
            continue;
        double v = f.valueIn(values);
        // A count of 120 rain sensors comes out as 99, the field's maximum.
        v = v < f.minimum ? f.minimum : v > f.maximum ? f.maximum : v;
        out.emplace_back(f.widget, formatFieldValue(f, v));
    }
    return out;
}

namespace {

bool isHomeAzimuth(const DialogField& field)
{
    // Widget names are C strings, so == would compare addresses rather than letters.
    return std::strcmp(field.widget, "homePosition") == 0;
}

}  // namespace

// This can be fewer than the dialog shows: homePosition has two decimals in the table but 0 here,
// while azimuthCoast keeps its 2.
int heldDecimals(const DialogField& field)
{
    if (field.kind != DialogField::Double)
        return 0;
    return isHomeAzimuth(field) ? 0 : field.decimals;
}

// Check the range first. homeAzimuthToSend turns 123.6 into 124 and 359.6 into 0, but it would
// also fold 400 or -5 into 0 without complaint.
double heldValue(const DialogField& field, double value)
{
    return isHomeAzimuth(field) ? homeAzimuthToSend(value) : value;
}

std::string formatFieldValue(const DialogField& field, double value)
{
    char text[64];
    if (field.kind == DialogField::Check)
        return value != 0 ? "1" : "0";
    // Uses the dialog's decimals, not heldDecimals, so a home azimuth of 123 reads "123.00".
    std::snprintf(text, sizeof text, "%.*f", field.kind == DialogField::Int ? 0 : field.decimals,
                  value);
    return text;
}

bool checkFieldValue(const DialogField& field, double value, std::string& error)
{
    const std::string name = field.widget;
    if (!holdsValue(field)) {
        error = name + " is not a setting (it has no value)";
        return false;
    }
    // This has to precede the range test: NaN compares false with both limits and would pass it.
    if (!std::isfinite(value)) {
        error = name + " takes a finite number";
        return false;
    }
    if (field.kind == DialogField::Check && value != 0 && value != 1) {
        error = name + " is a checkbox, give 0 or 1";
        return false;
    }
    if (field.kind == DialogField::Int && value != std::floor(value)) {
        error = name + " takes a whole number";
        return false;
    }
    // Both limits are allowed: a home azimuth of 359.99 passes, 360 does not.
    if (value < field.minimum || value > field.maximum) {
        error = name + " must lie between " + formatFieldValue(field, field.minimum) + " and " +
                formatFieldValue(field, field.maximum);
        return false;
    }
    return true;
}

// Works from name, kind and decimals alone, so it also serves widgets without a row in the table.
// value is written only on success, error only on failure.
bool parseValueText(const char* name, DialogField::Kind kind, int decimals,
                    const std::string& text, double& value, std::string& error)
{
    const std::string what = std::string(name) + "=" + text + ": ";
    if (kind == DialogField::Check) {
        if (text != "0" && text != "1") {
            error = what + name + " is a checkbox, give 0 or 1";
            return false;
        }
        value = text == "1" ? 1 : 0;
        return true;
    }
    if (kind != DialogField::Int && kind != DialogField::Double) {
        error = std::string(name) + " is not a setting (it has no value)";
        return false;
    }
    // Decimals as every host reads a client's numbers (no "0x10", no " 12").
    if (kind == DialogField::Int) {
        // The start position is the comparison's result, 1 past a sign and 0 otherwise. An empty
        // text or a lone sign passes this test and is stopped by isDecimalText below; "1e3" and
        // "5.0" are decimals there but fail here.
        const bool digits = text.find_first_not_of("0123456789", text[0] == '-' || text[0] == '+') ==
                            std::string::npos;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // refuse a good number.
        errno = 0;
        const long long n = std::strtoll(text.c_str(), nullptr, 10);
        if (!isDecimalText(text) || !digits || errno == ERANGE) {
            error = what + name + " takes a whole number";
            return false;
        }
        value = static_cast<double>(n);
    } else {
        double v = 0;
        if (!parseDecimal(text, v) || !std::isfinite(v)) {
            error = what + name + " takes a number";
            return false;
        }
        const double scale = std::pow(10.0, decimals);
        // With 2 decimals 12.348 becomes 1234.8, then 1235, then 12.35. As the range is checked
        // afterwards, a home azimuth of 359.994 is taken as 359.99, while 359.996 becomes 360 and
        // is refused.
        value = std::round(v * scale) / scale;
    }
    return true;
}

bool parseFieldValue(const DialogField& field, const std::string& text, double& value,
                     std::string& error)
{
    double v = 0;
    if (!parseValueText(field.widget, field.kind, field.decimals, text, v, error))
        return false;
    std::string why;
    if (!checkFieldValue(field, v, why)) {
        // checkFieldValue knows only the number, so the text as typed is put in front here;
        // parseValueText's own message already has it.
        error = std::string(field.widget) + "=" + text + ": " + why;
        return false;
    }
    // The caller's value changes only once both form and range have passed.
    value = v;
    return true;
}

bool checkAssignments(const std::vector<std::pair<std::string, std::string>>& assignments,
                      std::string& error)
{
    for (const auto& a : assignments) {
        const DialogField* field = findDialogField(a.first);
        // The button is treated like an unknown name, and the list of settings in the message
        // leaves it out as well.
        if (!field || !holdsValue(*field)) {
            std::string names;
            for (const DialogField& f : dialogFields()) {
                if (!holdsValue(f))
                    continue;
                names += names.empty() ? "" : ", ";
                names += f.widget;
            }
            error = "unknown setting '" + a.first + "' (the settings are: " + names + ")";
            return false;
        }
        // Needed only for the call: the parsed number is dropped, and an empty list of assignments
        // passes.
        double value = 0;
        if (!parseFieldValue(*field, a.second, value, error))
            return false;
    }
    return true;
}

}  // namespace qirhost
