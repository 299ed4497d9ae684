#!/bin/sh
# Stands in for the dialog checks when the build found no Qt 6.
echo "SKIP: built without Qt 6 Widgets/UiTools"
exit 77
