// The settings dialog's fields, in one table: what a host needs to know
// about each widget the plug-in fills and reads back. domehost checks
// NAME=VALUE assignments against it, the INDI driver builds its number and
// switch properties from it, and a test holds it against QIRDome.ui.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "controller_status.h"

namespace qirhost {

struct DialogField {
    enum Kind { Double, Int, Check, Button };
    const char* widget;        // widget name in QIRDome.ui
    Kind kind;
    double minimum;            // numeric fields: the range the widget accepts
    double maximum;
    int decimals;              // digits after the point the widget keeps
    const char* settingsKey;   // key in section "QIRDome" written on OK, or nullptr
    const char* group;         // the dialog's group box title, also the INDI tab
    const char* indiProperty;  // INDI vector holding the field
    const char* indiElement;   // its element in that vector
    const char* label;         // what a user reads next to it
    // The field's value in what the plug-in reports of the controller
    // (nullptr for the button).
    double (*valueIn)(const ControllerValues&);
};

// Every field, in the order the dialog shows them.
const std::vector<DialogField>& dialogFields();

// The field with that widget name, or nullptr.
const DialogField* findDialogField(const std::string& widget);
// The field behind that element of that INDI vector, or nullptr.
const DialogField* findIndiField(const std::string& property, const std::string& element);

// The Qt class a widget of that kind has in the description file.
const char* qtClassOf(DialogField::Kind kind);

// True for fields that hold a value (everything but the button).
inline bool holdsValue(const DialogField& f) { return f.kind != DialogField::Button; }

// Parses text as a value of the field the way its widget would accept it
// from a user: checkboxes 0 or 1, whole numbers for integer fields, finite
// numbers (rounded to its decimals) for the others, within its range.
// False with a message otherwise.
bool parseFieldValue(const DialogField& field, const std::string& text, double& value,
                     std::string& error);
// Checks a number the same way (a value that arrived already parsed).
bool checkFieldValue(const DialogField& field, double value, std::string& error);

// The text alone, for a widget of that kind named name: 0 or 1 for a
// checkbox, a whole number for an integer field, a finite number rounded to
// decimals for a decimal one; no range applies. False with a message
// ("NAME=TEXT: NAME takes a whole number") otherwise, and for a kind that
// holds no value. The terminal dialog reads its widgets' values with it too.
bool parseValueText(const char* name, DialogField::Kind kind, int decimals,
                    const std::string& text, double& value, std::string& error);

// Checks NAME=VALUE assignments (NAME a widget name) before anything is
// sent. False with a message naming the first bad one.
bool checkAssignments(const std::vector<std::pair<std::string, std::string>>& assignments,
                      std::string& error);

// The fields holding a value, as the dialog would show them for values.
std::vector<std::pair<std::string, std::string>> fieldValuesOf(const ControllerValues& values);

// What the controller keeps of a field's value: the home azimuth in whole
// degrees (the dialog shows it with two decimals; the plug-in sends "123
// HZ"), every other as the widget holds it. heldDecimals is the number of
// digits after the point it keeps; heldValue a value within the field's
// range as it keeps it (the home azimuth rounded, 360 as 0: see azimuth.h).
// Every host hands the plug-in heldValue, and offers heldDecimals' steps.
int heldDecimals(const DialogField& field);
double heldValue(const DialogField& field, double value);

// The value as the dialog shows it ("180.00", "5000", "1").
std::string formatFieldValue(const DialogField& field, double value);

}  // namespace qirhost
