#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback
# device up, so that its Lab Streaming Layer traffic cannot leave the machine.
#   loopback.sh COMMAND [ARGS...]
# Exits 77 (skipped) when no namespace can be made here.
if ! unshare -n true 2>/dev/null; then
  echo "cannot make a network namespace here (unshare -n needs root or user namespaces); LSL tests skipped"
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
