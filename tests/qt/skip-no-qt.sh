#!/bin/sh
# Stands in for the dialog checks when the build found no Qt 6.
echo "SKIP: Qt 6 Widgets/UiTools not found at configure time"
exit 77
