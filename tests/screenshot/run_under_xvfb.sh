#!/usr/bin/env bash
# Usage: run_under_xvfb.sh <test program> <dir>...
# Runs the program on a private Xvfb display at 96 DPI; exit 77 (skipped)
# when xvfb-run is not installed.
set -euo pipefail
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run not found: skipped"
  exit 77
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" env QT_QPA_PLATFORM=xcb "$@"
