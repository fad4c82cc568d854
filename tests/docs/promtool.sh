#!/usr/bin/env bash
# promtool with the given arguments; exits 77 (skipped) where it is missing.
command -v promtool >/dev/null || { echo "promtool not installed (Debian package prometheus): skipped"; exit 77; }
exec promtool "$@"
