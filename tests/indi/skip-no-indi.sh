#!/bin/sh
echo "the INDI driver is not built or indiserver is missing: INDI tests skipped (run scripts/setup-deps.sh)"
exit 77
