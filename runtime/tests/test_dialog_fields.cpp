// The dialog field table against the description file the dialog is drawn
// from, and the checks every host applies to a value before it is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dialog_fields.h"
#include "terminal_dialog.h"

namespace {

using qirhost::DialogField;

// Compares in both directions: each table entry has to match a widget in the file, and each widget
// with a value has to be in the table.
TEST(DialogFields, AgreeWithTheDescriptionFile)
{
    std::vector<qirhost::Widget> widgets;
    std::string error;
    ASSERT_TRUE(qirhost::readDialogDescription(RUNTIME_DIALOG_FILE, widgets, error)) << error;

    for (const DialogField& f : qirhost::dialogFields()) {
        SCOPED_TRACE(f.widget);
        const qirhost::Widget* w = nullptr;
        for (const auto& candidate : widgets)
            if (candidate.name == f.widget)
                w = &candidate;
        ASSERT_NE(w, nullptr) << "not in QIRDome.ui";
        EXPECT_EQ(w->className, qirhost::qtClassOf(f.kind));
        // Only numeric kinds have a range to compare; for checkboxes and buttons the class name is
        // enough.
        if (f.kind == DialogField::Double || f.kind == DialogField::Int) {
            EXPECT_DOUBLE_EQ(w->minimum, f.minimum);
            EXPECT_NEAR(w->maximum, f.maximum, 1e-9);
            EXPECT_EQ(w->decimals, f.decimals);
        }
    }
    // Every field the file gives a value, and the calibrate button, is in the table.
    for (const auto& w : widgets) {
        // Labels and other buttons may be absent from the table, since they hold no value a host
        // could set.
        if (w.hasValue || w.name == "pushButton") {
            EXPECT_NE(qirhost::findDialogField(w.name), nullptr) << w.name << " is not in the table";
        }
    }
}

TEST(DialogFields, KeysAndIndiNamesAreUnique)
{
    const auto& fields = qirhost::dialogFields();
    for (size_t i = 0; i < fields.size(); ++i) {
        // Compares addresses, so the lookup has to find this very entry and not an earlier one
        // with the same pair of names.
        EXPECT_EQ(qirhost::findIndiField(fields[i].indiProperty, fields[i].indiElement), &fields[i]);
        // Starting at i + 1 compares each pair once and no entry with itself.
        for (size_t j = i + 1; j < fields.size(); ++j) {
            EXPECT_STRNE(fields[i].widget, fields[j].widget);
            // Entries may share a property or an element name, but not both.
            EXPECT_FALSE(std::string(fields[i].indiProperty) == fields[j].indiProperty &&
                         std::string(fields[i].indiElement) == fields[j].indiElement)
                << fields[i].widget << " and " << fields[j].widget;
            // Entries without a key are left out, because EXPECT_STRNE fails when both pointers
            // are null.
            if (fields[i].settingsKey && fields[j].settingsKey) {
                EXPECT_STRNE(fields[i].settingsKey, fields[j].settingsKey);
            }
        }
    }
    // The five options the plug-in stores.
    int keys = 0;
    for (const auto& f : fields)
        keys += f.settingsKey != nullptr;
    EXPECT_EQ(keys, 5);
}

TEST(DialogFields, ValuesAreCheckedAsTheWidgetsWouldTakeThem)
{
    struct Case {
        const char* widget;
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"homePosition", "190", true, 190},
        {"homePosition", "12.345", true, 12.35},   // rounded to the field's decimals
        {"homePosition", "359.99", true, 359.99},
        {"homePosition", "360", false, 0},
        {"homePosition", "-1", false, 0},
        {"homePosition", "nan", false, 0},
        {"homePosition", "inf", false, 0},
        {"homePosition", "abc", false, 0},
        {"homePosition", "", false, 0},
        {"ticksPerRev", "5012", true, 5012},
        {"ticksPerRev", "5012.5", false, 0},
        {"ticksPerRev", "99999999999999999999", false, 0},
        {"nbRainSensors", "100", false, 0},
        {"closeOnPark", "1", true, 1},
        {"closeOnPark", "2", false, 0},
        {"closeOnPark", "yes", false, 0},
        {"pushButton", "1", false, 0},
    };
    // Accepted texts are compared by value, and refused ones must leave a message for the user.
    // The limits are probed from both sides: 359.99 passes for homePosition while 360 and -1 do
    // not.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.widget) + "=" + c.text);
        const DialogField* f = qirhost::findDialogField(c.widget);
        ASSERT_NE(f, nullptr);
        // No case expects -7, so a parse that reports success without writing the value fails the
        // comparison.
        double value = -7;
        std::string error;
        EXPECT_EQ(qirhost::parseFieldValue(*f, c.text, value, error), c.ok) << error;
        if (c.ok)
            EXPECT_DOUBLE_EQ(value, c.value);
        else
            EXPECT_FALSE(error.empty());
    }
    // Hosts that already hold a number skip the text parser, so NaN and infinity have to be
    // refused here as well.
    const DialogField* home = qirhost::findDialogField("homePosition");
    std::string error;
    EXPECT_FALSE(qirhost::checkFieldValue(*home, std::nan(""), error));
    EXPECT_FALSE(qirhost::checkFieldValue(*home, std::numeric_limits<double>::infinity(), error));
    EXPECT_TRUE(qirhost::checkFieldValue(*home, 0, error));
}

}  // namespace
